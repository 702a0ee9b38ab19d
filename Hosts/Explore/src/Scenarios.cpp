/*
 * Builds the single scenario list on first use, kernel scenarios ahead of plug-in ones, and never
 * frees it.
 */
#include <sim/ExploreScenarios.h>

#include "KernelScenarios.h"

namespace sim::explorer {

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario>* all = [] {
        auto* v = new std::vector<Scenario>;
        addKernelScenarios(*v);
        addPlugInScenarios(*v);
        return v;
    }();
    return *all;
}

}  // namespace sim::explorer
