// The seeded soak for an hour of simulated time, at high and at full speed
// (label `soak`: scripts/test.sh leaves it out, `ctest -L soak` runs it).
#include <gtest/gtest.h>

#include "SoakRun.h"

namespace {

using namespace soaktest;

TEST(Soak, AnHourAtHighSpeed) {
    SoakOptions o;
    o.seed = 60;
    o.minutes = minutesOr(60);
    expectClean(soak(o));
}

TEST(Soak, AnHourAtFullSpeed) {
    SoakOptions o;
    o.seed = 61;
    o.fullSpeed = true;
    o.minutes = minutesOr(60);
    expectClean(soak(o));
}

}  // namespace
