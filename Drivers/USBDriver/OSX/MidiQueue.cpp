/*
 * Implements the overwriting ring. put() cuts a write at the end of the array into at most two
 * append() calls, and append() pushes the read position forward when unread bytes are overwritten.
 * Equal positions can mean empty or full, so mFill decides which.
 */
#include "MidiQueue.h"

#include <IOKit/IOLib.h>

#include <cstring>

bool MidiQueue::init(int32_t size) {
    if (size < kMinSize || size > kMaxSize) return false;
    mSize = size;
    mWritePos = mReadPos = mFill = 0;
    std::memset(mData, 0, sizeof mData);
    return true;
}

// k bytes at the write position, k <= mSize - mWritePos.
int32_t MidiQueue::append(const uint8_t* src, int32_t k) {
    const int32_t freeBefore = mSize - mFill;
    if (src && k > 0) std::memcpy(mData + mWritePos, src, size_t(k));
    const int32_t oldWrite = mWritePos;
    mWritePos += k;
    // A read position strictly inside the new run has lost its bytes. One equal to the old write
    // position, as in a full ring, is caught by the fill count below.
    if (mFill > 0 && mReadPos > oldWrite && mReadPos < mWritePos) {
        mReadPos = mWritePos;
        mFill = mSize;
        IOLog("USB: %s %d\n", "MIDI BUFFER Overrun #1!!!!!!!!!!!!!!!!!!", int(mSize));
    } else {
        mFill += k;
        if (mFill > mSize) {
            mReadPos = mWritePos;
            mFill = mSize;
            IOLog("USB: %s %d\n", "MIDI BUFFER Overrun #2!!!!!!!!!!!!!!!!!!", int(mSize));
        }
    }
    // Counts what fitted without loss: with size 16, fill 10 and both runs starting from read
    // position 0, putting 8 returns 6, though all 8 are stored and the oldest 2 dropped.
    return k < freeBefore ? k : freeBefore;
}

int32_t MidiQueue::put(const uint8_t* src, int32_t n) {
    if (mSize <= 0 || n <= 0) return 0;
    if (n > mSize) {  // only the newest bytes can stay
        if (src) src += n - mSize;
        n = mSize;
    }
    const int32_t room = mSize - mWritePos;
    if (n < room) return append(src, n);
    int32_t accepted = append(src, room);
    mWritePos = 0;
    // An overrun in the first append() can leave the read position at mSize, which must wrap along
    // with the write position.
    if (mReadPos == mSize) mReadPos = 0;
    accepted += append(src ? src + room : nullptr, n - room);
    return accepted;
}

int32_t MidiQueue::get(uint8_t* dst, int32_t n) {
    int32_t taken = 0;
    while (taken < n && mFill > 0) {
        // Equal positions with bytes left mean a full ring: this run goes to the array's end, the
        // next starts at 0.
        const int32_t end = mReadPos < mWritePos ? mWritePos : mSize;
        int32_t chunk = end - mReadPos;
        if (chunk > n - taken) chunk = n - taken;
        if (chunk > mFill) chunk = mFill;
        if (chunk <= 0) break;
        if (dst) std::memcpy(dst + taken, mData + mReadPos, size_t(chunk));
        mReadPos += chunk;
        mFill -= chunk;
        taken += chunk;
        if (mReadPos >= mSize) mReadPos = 0;
    }
    return taken;
}

int32_t MidiQueue::getLength(int32_t& fill, int32_t& free) const {
    fill = mFill;
    free = mSize - mFill;
    return fill;
}
