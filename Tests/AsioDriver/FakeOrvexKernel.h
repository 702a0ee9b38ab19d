// A stand-in for the kernel extension, for tests of the HAL device in one
// process: a service of the class KVKernelDeviceTEMBRAORVEX with the audio
// connection (type 0) the HAL plug-in opens. It answers the requests the
// device sends from a script, keeps a driver block, the device's input ring
// (memory type 4, which a test writes as the kernel would) and each
// connection's output ring (type 5, made at its first mapping), and records
// every request with the election counter and the configured flag as they
// stood when it came. An attach takes slot 0, marks the output ring
// running at once, with its read position at the input's write position,
// and tells the clients (state change 11; a detach 12).
// The header carries no kernel types.
#pragma once

#include <APIDeviceInfo.h>
#include <AudioSM.h>
#include <DriverSM.h>
#include <OSXDispatch.h>
#include <QS_StateChange.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace fake {

struct Script {
    uint32_t blockSize = sizeof(DriverSM);
    APIDeviceInfo info{};                               // what request 4 hands out
    int failChunk = -1;                                 // request 4 fails from this chunk on
    std::function<int32_t(uint32_t chunk)> chunkBytes;  // replaces the counts request 4 gives
    bool configureSucceeds = true;                      // request 1 sets bIsConfigured
    // Request 1 configures at these depths, as the product's rules settle it.
    uint32_t configuredBits = 24;
    int32_t hogOwner = -1;  // sub-code 44 sets it
    uint64_t clientID = 0x7F0012345678;
    bool attachFails = false;           // request 2 answers an error
    bool routingRefused = false;        // sub-code 40 answers an error
    uint8_t userConfig[3] = {0, 0, 0};  // request 33's reply
    // Runs on the caller's thread before a request is answered (a kernel
    // that takes its time, or that something happens to meanwhile).
    std::function<void(const OSXDispatch&)> beforeAnswer;
};

struct Request {
    int32_t number;
    int32_t param;
    uint32_t word0;  // the first payload word
    int32_t counterAtCall;
    uint32_t configuredAtCall;
    QsChannelSettings blockSettingsAtCall;
    uint8_t payload[32];  // the first payload bytes
};

// The service: catalogue entry, then a published device (one at a time).
void install();
void plug();
void unplug();
// A service is published (plugged and not unplugged since).
bool plugged();
void uninstall();

Script& script();
// The kernel's view of the driver block (zeroed, with texts, at plug()).
DriverSM& block();
std::vector<Request> requests();
int count(int32_t number);
// Requests 35 with that sub-code.
int countSubCode(uint32_t subCode);
// User clients open now.
int openConnections();
void clear();
int liveKernelObjects();

// The kernel's view of the device's input ring (2 channels until set).
AudioSM& inputRing();
void setInputChannels(uint32_t channels);
// The output ring of the connection that mapped one last, or null.
AudioSM* outputRing();
// Writes frames into the input ring at its write position and publishes a
// timing record for positions through host times at `rate`, from `start`.
void writeInput(const int32_t* samples, uint32_t frames, uint32_t rate, uint64_t start);
// A state change to every general-interest client of the service.
void message(uint32_t type, int32_t value = 0, int32_t value2 = 0, uint64_t issuer = 0);
// A message of the type with an argument of `size` bytes whose first word is
// that size.
void messageOfSize(uint32_t size);

}  // namespace fake
