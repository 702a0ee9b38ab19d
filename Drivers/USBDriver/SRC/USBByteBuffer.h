// Bounded little-endian reader and writer over a caller's bytes (not owned).
// Reads and writes stop at the end; nothing touches memory past `size`.
#pragma once

#include <cstdint>

class USBByteBuffer {
  public:
    USBByteBuffer() = default;
    USBByteBuffer(void* bytes, uint32_t size) { setBuffer(bytes, size); }
    void setBuffer(void* bytes, uint32_t size);

    uint32_t getSize() const { return mSize; }
    uint32_t getRemaining() const { return mSize - mReadPos; }
    uint32_t getReadPos() const { return mReadPos; }
    uint32_t getWritePos() const { return mWritePos; }
    const uint8_t* getBytes() const { return mBytes; }

    void rewind();
    void forward();
    void rewind(uint32_t n);
    void forward(uint32_t n);
    uint8_t peek(uint32_t i) const;
    void poke(uint32_t i, uint8_t byte);
    void read(void* dst, uint32_t n);
    void write(const void* src, uint32_t n);

    USBByteBuffer& operator<<(bool v);
    USBByteBuffer& operator<<(int8_t v);
    USBByteBuffer& operator<<(uint8_t v);
    USBByteBuffer& operator<<(int16_t v);
    USBByteBuffer& operator<<(uint16_t v);
    USBByteBuffer& operator<<(int32_t v);
    USBByteBuffer& operator<<(uint32_t v);

    USBByteBuffer& operator>>(bool& v);
    USBByteBuffer& operator>>(int8_t& v);
    USBByteBuffer& operator>>(uint8_t& v);
    USBByteBuffer& operator>>(int16_t& v);
    USBByteBuffer& operator>>(uint16_t& v);
    USBByteBuffer& operator>>(int32_t& v);
    USBByteBuffer& operator>>(uint32_t& v);

  private:
    // Little-endian value of the next `n` bytes; bytes past the end count as 0.
    uint32_t readLE(uint32_t n);
    void writeLE(uint32_t value, uint32_t n);

    uint8_t* mBytes = nullptr;
    uint32_t mSize = 0;
    uint32_t mReadPos = 0;
    uint32_t mWritePos = 0;
};
