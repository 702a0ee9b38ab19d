// The MIDI block (memory type 3): the device's identity, two output byte
// queues that the MIDI client fills and the kernel drains to the device, and
// two input rings of time-stamped byte groups that the kernel fills and the
// client drains. Shared with user space: packed, little-endian, every offset
// fixed. The queue operations come with the transport that drains them.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct Queue64K {
    int32_t mFill;  // bytes stored and not yet taken
    uint8_t mData[65536];
    uint16_t mWritePos;
    uint16_t mReadPos;
};

struct MidiIOElement {
    uint64_t mHostTime;  // when the element was completed
    uint32_t mCount;     // 1..8 valid bytes; 0: empty
    uint8_t mBytes[8];
};

constexpr uint32_t kMidiIOElements = 8192;

struct MidiIO {
    MidiIOElement mElements[kMidiIOElements];
    uint32_t mReadIndex;
    uint32_t mWriteIndex;
};

constexpr uint32_t kMidiSMTextSize = 256;
constexpr uint32_t kMidiSMSize = 459564;

struct MidiSM {
    uint16_t mVendorID;
    uint16_t mProductID;
    char mVendorText[kMidiSMTextSize];
    char mProductText[kMidiSMTextSize];
    char mDeviceUID[kMidiSMTextSize];
    uint32_t mTerminate;  // set when the transport goes while a client is attached
    int32_t mOutputBusy;  // 1 while the kernel's output chain runs
    Queue64K mOut[2];     // output queues of ports 1 and 2
    MidiIO mIn[2];        // input rings of ports 1 and 2
};

#pragma pack(pop)

static_assert(sizeof(Queue64K) == 65544);
static_assert(offsetof(Queue64K, mWritePos) == 65540);
static_assert(offsetof(Queue64K, mReadPos) == 65542);
static_assert(sizeof(MidiIOElement) == 20);
static_assert(offsetof(MidiIOElement, mCount) == 8);
static_assert(offsetof(MidiIOElement, mBytes) == 12);
static_assert(sizeof(MidiIO) == 163848);
static_assert(offsetof(MidiIO, mReadIndex) == 163840);
static_assert(offsetof(MidiIO, mWriteIndex) == 163844);
static_assert(sizeof(MidiSM) == kMidiSMSize);
static_assert(offsetof(MidiSM, mProductID) == 2);
static_assert(offsetof(MidiSM, mVendorText) == 4);
static_assert(offsetof(MidiSM, mProductText) == 260);
static_assert(offsetof(MidiSM, mDeviceUID) == 516);
static_assert(offsetof(MidiSM, mTerminate) == 772);
static_assert(offsetof(MidiSM, mOutputBusy) == 776);
static_assert(offsetof(MidiSM, mOut) == 780);
static_assert(offsetof(MidiSM, mOut) + sizeof(Queue64K) == 66324);
static_assert(offsetof(MidiSM, mIn) == 131868);
static_assert(offsetof(MidiSM, mIn) + sizeof(MidiIO) == 295716);
