// The MIDI block (memory type 3): the device's identity, two output byte
// queues that the MIDI client fills and the kernel drains to the device, and
// two input rings of time-stamped byte groups that the kernel fills and the
// client drains. Shared with user space: little-endian, every offset fixed,
// no padding. The MIDI driver compiles this header too, so it needs nothing
// of the kernel.
//
// Every queue has one producer and one consumer, on different threads or on
// different sides of the kernel/user boundary, and no lock:
//  - Queue64K/Queue256: the fill count is the only word both sides write. A
//    side reads it (acquire) before touching the bytes it covers, moves its
//    bytes, advances its own position and publishes with one atomic add
//    (release). A fill count outside 0..capacity (the other side scribbled on
//    it) is clamped; a negative one stops the consumer.
//  - MidiIO: an element's count publishes it. The producer clears the count,
//    writes time and bytes, sets the count and then the write index; the
//    consumer copies the element, clears its count and advances its index.
//    The kernel writes with a write index of its own and only mirrors it
//    into the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Natural alignment up to 4 bytes: the 20-byte elements stay unpadded while
// the words the queues publish through stay aligned for atomic access.
#pragma pack(push, 4)

namespace MidiQueueDetail {

inline int32_t loadFill(const int32_t* fill) {
    return __atomic_load_n(fill, __ATOMIC_ACQUIRE);
}
inline void addFill(int32_t* fill, int32_t amount) {
    __atomic_fetch_add(fill, amount, __ATOMIC_ACQ_REL);
}

// The producer's side of a byte ring of capacity N; Pos wraps by its width (N).
template <uint32_t N, class Pos>
uint32_t put(int32_t* fill, uint8_t* data, Pos* write, const uint8_t* src, uint32_t n) {
    uint32_t stored = 0;
    while (src && stored < n) {
        const int32_t f = loadFill(fill);
        // A scribbled fill count never lets the producer overwrite unread bytes.
        if (f < 0 || f >= int32_t(N)) break;
        const uint32_t at = uint32_t(*write) % N;
        uint32_t room = N - uint32_t(f);
        if (room > N - at) room = N - at;
        const uint32_t take = n - stored < room ? n - stored : room;
        std::memcpy(data + at, src + stored, take);
        *write = Pos((at + take) % N);
        addFill(fill, int32_t(take));
        stored += take;
    }
    return stored;
}

// The consumer's side; a null dst takes nothing.
template <uint32_t N, class Pos>
uint32_t get(int32_t* fill, const uint8_t* data, Pos* read, uint8_t* dst, uint32_t n) {
    uint32_t taken = 0;
    while (dst && taken < n) {
        int32_t f = loadFill(fill);
        if (f <= 0) break;
        if (f > int32_t(N)) f = int32_t(N);
        const uint32_t at = uint32_t(*read) % N;
        uint32_t chunk = uint32_t(f) < N - at ? uint32_t(f) : N - at;
        if (chunk > n - taken) chunk = n - taken;
        std::memcpy(dst + taken, data + at, chunk);
        *read = Pos((at + chunk) % N);
        addFill(fill, -int32_t(chunk));
        taken += chunk;
    }
    return taken;
}

// The consumer empties the ring by taking what it holds, so a producer that
// puts at the same time leaves a consistent ring.
template <uint32_t N, class Pos>
uint32_t drain(int32_t* fill, Pos* read) {
    int32_t f = loadFill(fill);
    if (f <= 0) return 0;
    if (f > int32_t(N)) f = int32_t(N);
    *read = Pos((uint32_t(*read) % N + uint32_t(f)) % N);
    addFill(fill, -f);
    return uint32_t(f);
}

}  // namespace MidiQueueDetail

// Output queue of one port: the MIDI client produces, the kernel consumes.
struct Queue64K {
    static constexpr uint32_t kCapacity = 65536;

    int32_t mFill;  // bytes stored and not yet taken
    uint8_t mData[kCapacity];
    uint16_t mWritePos;
    uint16_t mReadPos;

    void init() {
        initNoMemSet();
        std::memset(mData, 0, sizeof mData);
    }
    void initNoMemSet() {
        mWritePos = 0;
        mReadPos = 0;
        __atomic_store_n(&mFill, 0, __ATOMIC_RELEASE);
    }
    // Bytes stored: min(n, free room), in order; nothing is overwritten.
    uint32_t put(const uint8_t* src, uint32_t n) {
        return MidiQueueDetail::put<kCapacity>(&mFill, mData, &mWritePos, src, n);
    }
    uint32_t get(uint8_t* dst, uint32_t n) {
        return MidiQueueDetail::get<kCapacity>(&mFill, mData, &mReadPos, dst, n);
    }
    uint32_t drain() { return MidiQueueDetail::drain<kCapacity>(&mFill, &mReadPos); }
    // The fill count as a consumer may trust it: 0..capacity.
    uint32_t fill() const {
        const int32_t f = MidiQueueDetail::loadFill(&mFill);
        return f <= 0 ? 0 : f > int32_t(kCapacity) ? kCapacity : uint32_t(f);
    }
};

// The kernel's own control-port queue: the same algorithm on 256 bytes.
struct Queue256 {
    static constexpr uint32_t kCapacity = 256;

    int32_t mFill;
    uint8_t mData[kCapacity];
    uint8_t mWritePos;
    uint8_t mReadPos;

    void init() {
        mWritePos = 0;
        mReadPos = 0;
        std::memset(mData, 0, sizeof mData);
        __atomic_store_n(&mFill, 0, __ATOMIC_RELEASE);
    }
    void initNoMemSet() { init(); }
    uint32_t put(const uint8_t* src, uint32_t n) {
        return MidiQueueDetail::put<kCapacity>(&mFill, mData, &mWritePos, src, n);
    }
    uint32_t get(uint8_t* dst, uint32_t n) {
        return MidiQueueDetail::get<kCapacity>(&mFill, mData, &mReadPos, dst, n);
    }
    uint32_t drain() { return MidiQueueDetail::drain<kCapacity>(&mFill, &mReadPos); }
    uint32_t fill() const {
        const int32_t f = MidiQueueDetail::loadFill(&mFill);
        return f <= 0 ? 0 : f > int32_t(kCapacity) ? kCapacity : uint32_t(f);
    }
};

struct MidiIOElement {
    static constexpr uint32_t kMaxBytes = 8;

    uint64_t mHostTime;  // when the element was completed (mach_absolute_time)
    uint32_t mCount;     // 1..8 valid bytes; 0: empty
    uint8_t mBytes[kMaxBytes];
};

constexpr uint32_t kMidiIOElements = 8192;

// Input ring of one port: the kernel produces, the MIDI client consumes.
struct MidiIO {
    // The byte the device's transport pads its packets with; never stored.
    static constexpr uint8_t kFiller = 0xFD;

    MidiIOElement mElements[kMidiIOElements];
    uint32_t mReadIndex;
    uint32_t mWriteIndex;

    void init() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

    // Kernel side: stores the bytes, less fillers, in elements of up to 8
    // bytes stamped with the current host time, starting at `writeIndex` (the
    // producer's own index, which it then mirrors into the ring). Never waits:
    // a reader that has been lapped loses the elements written over.
    // Returns the bytes stored. USB completion context.
    uint32_t putFrame(const uint8_t* bytes, uint32_t n, uint32_t& writeIndex);
    // The same from the ring's own write index, for a producer without one.
    uint32_t putFrame(const uint8_t* bytes, uint32_t n) {
        uint32_t index = __atomic_load_n(&mWriteIndex, __ATOMIC_RELAXED) % kMidiIOElements;
        return putFrame(bytes, n, index);
    }

    // Consumer side.
    bool readyForRead() const {
        const uint32_t read = mReadIndex % kMidiIOElements;
        return read != __atomic_load_n(&mWriteIndex, __ATOMIC_ACQUIRE) % kMidiIOElements ||
               __atomic_load_n(&mElements[read].mCount, __ATOMIC_ACQUIRE) != 0;
    }
    // Copies the oldest element out and frees it; false when the ring is
    // empty or `element` is null.
    bool get(MidiIOElement* element) {
        if (!element) return false;
        const uint32_t read = mReadIndex % kMidiIOElements;
        MidiIOElement& e = mElements[read];
        const uint32_t count = __atomic_load_n(&e.mCount, __ATOMIC_ACQUIRE);
        // The write index is the other side's word: only its slot counts.
        const uint32_t write = __atomic_load_n(&mWriteIndex, __ATOMIC_ACQUIRE) % kMidiIOElements;
        if (read == write && count == 0) return false;
        element->mCount = count;
        element->mHostTime = e.mHostTime;
        std::memcpy(element->mBytes, e.mBytes, sizeof e.mBytes);
        __atomic_store_n(&e.mCount, 0u, __ATOMIC_RELEASE);
        mReadIndex = (read + 1) % kMidiIOElements;
        return true;
    }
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
    int32_t mOutputBusy;  // 1 while the kernel's output chain runs (a mirror of the kernel's own flag)
    Queue64K mOut[2];     // output queues of ports 1 and 2
    MidiIO mIn[2];        // input rings of ports 1 and 2
};

#pragma pack(pop)

static_assert(sizeof(Queue64K) == 65544);
static_assert(offsetof(Queue64K, mData) == 4);
static_assert(offsetof(Queue64K, mWritePos) == 65540);
static_assert(offsetof(Queue64K, mReadPos) == 65542);
static_assert(offsetof(Queue256, mWritePos) == 260);
static_assert(offsetof(Queue256, mReadPos) == 261);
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
