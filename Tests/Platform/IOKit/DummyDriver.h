// A dummy kernel driver with a user client, for tests that drive it only
// through user-space IOKit. This header carries no kernel types: the test
// sees the driver the way user space does, plus a few hooks to act as the
// kernel and the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dummy {

constexpr int kVendor = 0x6B39, kProduct = 0x0026;
constexpr uint32_t kRecordSize = 268;  // the dummy's request block
constexpr uint32_t kSharedType = 1, kPrivateType = 2;
constexpr size_t kSharedSize = 8192, kPrivateSize = 4096;

// The dummy's catalogue entry; plug() then publishes a device nub (in the
// service and USB planes, under a hub) that the driver "DummyService" matches.
void install();
void plug();
void unplug();
void uninstall();

// The service sends a 36-byte state change to its clients, from a kernel
// thread (or from the calling thread when `fromKernelThread` is false).
void sendStateChange(uint32_t type, uint32_t value, bool fromKernelThread = true);
// The kernel's view of the shared memory of type 1.
uint8_t* kernelSharedMemory();
// What the driver and its user clients were asked to do, in order:
// "newUserClient <type>", "clientClose", "clientDied", "power will|did <flags> <state> <power thread?>".
std::vector<std::string> events();
void clearEvents();
// The owning task's pid each connection was opened with.
std::vector<int> connectionPids();

int liveKernelObjects();
// Sleep and wake of the machine.
bool sleep();
void wake();
// The power thread waits this long for applications' answers.
void setPowerResponseTimeoutMs(uint64_t ms);

}  // namespace dummy
