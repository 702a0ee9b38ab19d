// Every test program runs on the simulated machine in stepped mode: time moves
// only when a test moves it, so nothing depends on the wall clock.
#include <gtest/gtest.h>

#include <sim/Clock.h>
#include <sim/KernelLog.h>

int main(int argc, char** argv) {
    sim::Clock::setMode(sim::ClockMode::Stepped);
    sim::KernelLog::setEcho(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
