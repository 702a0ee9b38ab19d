// A stand-in for the kernel extension, for tests of the HAL device in one
// process: a service of the class KVKernelDeviceTEMBRAORVEX with the audio
// connection (type 0) the HAL plug-in opens. It answers the requests the
// device sends from a script, keeps a driver block, and records every
// request with the election counter and the configured flag as they stood
// when it came. The header carries no kernel types.
#pragma once

#include <APIDeviceInfo.h>
#include <DriverSM.h>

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
    int32_t hogOwner = -1;
    uint64_t clientID = 0x7F0012345678;
};

struct Request {
    int32_t number;
    int32_t param;
    uint32_t word0;  // the first payload word
    int32_t counterAtCall;
    uint32_t configuredAtCall;
    QsChannelSettings blockSettingsAtCall;
};

// The service: catalogue entry, then a published device (one at a time).
void install();
void plug();
void unplug();
void uninstall();

Script& script();
// The kernel's view of the driver block (zeroed, with texts, at plug()).
DriverSM& block();
std::vector<Request> requests();
int count(int32_t number);
// User clients open now.
int openConnections();
void clear();
int liveKernelObjects();

}  // namespace fake
