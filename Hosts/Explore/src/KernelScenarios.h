// The scenario lists, by the part of the package they drive.
#pragma once

#include <vector>

#include <sim/ExploreScenarios.h>

namespace sim::explorer {

void addKernelScenarios(std::vector<Scenario>& out);
void addPlugInScenarios(std::vector<Scenario>& out);

}  // namespace sim::explorer
