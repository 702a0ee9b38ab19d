/*
 * Keeps a read and a write position over one block of memory and moves integers through it a byte
 * at a time. The wider stream operators go through readLE and writeLE, which end in the same
 * bounded loops as the single-byte ones. Running out of space raises no error, so a caller that
 * needs whole values checks getRemaining first, which counts from the read position only.
 */
#include "USBByteBuffer.h"

void USBByteBuffer::setBuffer(void* bytes, uint32_t size) {
    mBytes = static_cast<uint8_t*>(bytes);
    mSize = size;
    mReadPos = mWritePos = 0;
}

void USBByteBuffer::rewind() {
    mReadPos = mWritePos = 0;
}
void USBByteBuffer::forward() {
    mReadPos = mWritePos = mSize;
}

void USBByteBuffer::rewind(uint32_t n) {
    // Each position stops at 0 on its own, so the subtraction can't wrap: going back 4 from read 2
    // and write 10 gives 0 and 6.
    mReadPos = n > mReadPos ? 0 : mReadPos - n;
    mWritePos = n > mWritePos ? 0 : mWritePos - n;
}

void USBByteBuffer::forward(uint32_t n) {
    // The read position decides: with size 10, read 8 and write 0, forward(2) gives 10 and 2,
    // while forward(3) sends both to 10.
    if (n <= getRemaining()) {
        mReadPos += n;
        mWritePos = n > mSize - mWritePos ? mSize : mWritePos + n;
    } else {
        forward();
    }
}

uint8_t USBByteBuffer::peek(uint32_t i) const {
    if (!mBytes || i >= getRemaining()) return 0;
    return mBytes[mReadPos + i];
}

void USBByteBuffer::poke(uint32_t i, uint8_t byte) {
    if (!mBytes || i >= getRemaining()) return;
    // The offset counts from the read position, not the write position, and neither moves.
    mBytes[mReadPos + i] = byte;
}

void USBByteBuffer::read(void* dst, uint32_t n) {
    if (!dst || !mBytes) return;
    auto* out = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < n && mReadPos < mSize; ++i) out[i] = mBytes[mReadPos++];
}

void USBByteBuffer::write(const void* src, uint32_t n) {
    if (!src || !mBytes) return;
    auto* in = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n && mWritePos < mSize; ++i) mBytes[mWritePos++] = in[i];
}

uint32_t USBByteBuffer::readLE(uint32_t n) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = 0;
        read(&b, 1);
        // The first byte is the lowest: 0x34 then 0x12 gives 0x1234. At the end of the buffer read
        // leaves b at 0.
        value |= uint32_t(b) << (8 * i);
    }
    return value;
}

void USBByteBuffer::writeLE(uint32_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = uint8_t(value >> (8 * i));
        write(&b, 1);
    }
}

USBByteBuffer& USBByteBuffer::operator<<(bool v) {
    uint8_t b = v ? 1 : 0;
    write(&b, 1);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator<<(int8_t v) {
    write(&v, 1);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator<<(uint8_t v) {
    write(&v, 1);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator<<(int16_t v) {
    writeLE(uint16_t(v), 2);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator<<(uint16_t v) {
    writeLE(v, 2);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator<<(int32_t v) {
    writeLE(uint32_t(v), 4);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator<<(uint32_t v) {
    writeLE(v, 4);
    return *this;
}

USBByteBuffer& USBByteBuffer::operator>>(bool& v) {
    uint8_t b;
    // At the end of the buffer v keeps its old value, as with the 8-bit operators; the wider ones
    // store 0 for missing bytes.
    if (mBytes && mReadPos < mSize) {
        read(&b, 1);
        v = b != 0;
    }
    return *this;
}
USBByteBuffer& USBByteBuffer::operator>>(int8_t& v) {
    read(&v, 1);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator>>(uint8_t& v) {
    read(&v, 1);
    return *this;
}
USBByteBuffer& USBByteBuffer::operator>>(int16_t& v) {
    v = int16_t(uint16_t(readLE(2)));
    return *this;
}
USBByteBuffer& USBByteBuffer::operator>>(uint16_t& v) {
    v = uint16_t(readLE(2));
    return *this;
}
USBByteBuffer& USBByteBuffer::operator>>(int32_t& v) {
    v = int32_t(readLE(4));
    return *this;
}
USBByteBuffer& USBByteBuffer::operator>>(uint32_t& v) {
    v = readLE(4);
    return *this;
}
