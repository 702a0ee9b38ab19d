// A scripted stand-in of the kernel extension's Orvex service for tests of
// the Audio Server device: a service of the class KVKernelDeviceTEMBRAORVEX
// with the Audio Server connection (type 3), its eight methods with the
// kernel's argument counts, the driver block (type 1), the device's input
// ring (type 6) and a ring per connection (type 7). It answers the request
// blocks from a script the test sets and records every block and method
// call, so a test states the conversation it expects; and it can stream: a
// kernel thread that every millisecond attaches pending clients, takes what
// the first running client wrote at the device's output position, and
// writes the device's input (silence or that output looped back after a
// delay) into the input ring with its time stamps.
//
// The test binary that uses it must not link the real kernel extension
// (they share the class name). Calls come from the test's thread.
#pragma once

#include <APIDeviceInfo.h>
#include <AudioSM.h>
#include <DriverSM.h>
#include <OSXDispatch.h>
#include <QsDriverSettings.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

// How a started client reaches the running state.
enum class Attach {
    AtStart,    // the start method sets it
    Streaming,  // the streaming thread at its next round
    Never,
};

struct Script {
    uint32_t openStatus = 0;   // external method 0
    uint32_t startStatus = 0;  // external method 2
    uint64_t startSlot = 0;    // the slot method 2 answers
    Attach attach = Attach::AtStart;
    int failChunk = -1;             // request 4 fails at this chunk
    int emptyChunk = -1;            // request 4 answers 0 bytes at this chunk
    bool configureSucceeds = true;  // request 1 sets bIsConfigured
    bool streamOnConfigure = false;
    bool refuseOutputMap = false;  // memory type 7 cannot be mapped
    // Answers of other requests by number; the block comes back as the
    // function leaves it; its result is the call's.
    std::function<uint32_t(OSXDispatch&)> answer;
};

struct Device {
    APIDeviceInfo info{};
    QsChannelSettings current{44100, 2, 16, 2, 16, 0};
    bool highSpeed = true;
    bool configured = false;
    uint32_t configuring = 0;  // the election counter as the block holds it
    const char* vendor = "Tembra";
    const char* product = "Orvex";
    const char* uid = "VID_6B39_PID_0026_BUS_00000001";
    const char* serviceUID = "CH -4711";
};

struct Request {
    int connection;  // in the order the connections were opened
    int32_t number;
    OSXDispatch block;  // as it came in
    uint64_t time = 0;  // machine time it came at
    uint32_t word(size_t n) const;
};

// The capability block of a 0x6B39:0x0026 that runs 2 x 16 bits and 2 x 24
// bits each way at 44100 and 48000 Hz.
APIDeviceInfo orvexInfo();

// The catalogue entry; plug() publishes a service for the device.
void install();
void uninstall();
void plug(const Device& device);
void unplug();

// A state change from the kernel to every client of the service (as
// kIOMessageServicePropertyChange with its 36-byte record).
void sendStateChange(uint32_t type, int32_t param1 = 0, uint64_t issuer = 0, int32_t param2 = 0);
// The client ID the kernel gives a connection (request 27).
uint64_t clientID(int connection = 0);

Script& script();
std::vector<Request> requests();
int count(int32_t number);
// Method calls: "open", "close", "start 256", "stop", "class 1", ... .
std::vector<std::string> methods();
void clearRecords();

// The kernel's views of the shared memory.
DriverSM* driverBlock();
AudioSM* inputRing();
// The ring of a connection (by index); null before it was mapped.
AudioSM* outputRing(int connection = 0);
// The state of a connection's client: the kernel's word (3 pending, 1 running).
void setClientState(int connection, uint32_t state);

// Adds a (host time, frame position) pair to the input ring's history.
void addTimeStamp(uint64_t hostTime, uint32_t position);
// Writes frames (interleaved, the ring's channels) into the input ring and
// advances its write position; adds the time stamp of the new position.
void writeInput(const int32_t* frames, uint32_t count, uint64_t hostTime);

struct Stream {
    uint32_t rate = 44100;
    // Input: what the output played `loopback` frames earlier (x 256, as the
    // device's 24 bits come back), or silence.
    bool loopback = true;
    uint32_t loopbackFrames = 0;
};
void startStreaming(const Stream& stream);
void stopStreaming();
bool streaming();
// Frames the stream took from the client's ring.
uint64_t framesPlayed();

}  // namespace fake
