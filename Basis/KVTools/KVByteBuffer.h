// A byte stream with separate read and write positions, little-endian integer
// operators and a six-bit text encoding. Owns its bytes, or wraps somebody
// else's (which it neither frees nor grows). One thread at a time.
#pragma once

#include "KVString.h"

class KVByteBuffer {
  public:
    KVByteBuffer();
    KVByteBuffer(unsigned char* bytes, unsigned int size);  // external bytes
    explicit KVByteBuffer(unsigned int size);               // owned, zero-filled
    ~KVByteBuffer();
    KVByteBuffer(const KVByteBuffer&) = delete;
    KVByteBuffer& operator=(const KVByteBuffer&) = delete;

    unsigned char* getBuffer() const { return m_data; }
    unsigned int getSize() const { return m_size; }
    unsigned int getRemaining() const { return m_size - m_readPos; }
    bool eos() const { return getRemaining() == 0; }

    void rewind();
    void forward();
    void rewind(unsigned int n);
    void forward(unsigned int n);
    // The byte at read position + i; 0 past the end.
    unsigned char peek(unsigned int i) const;
    // Copies up to n bytes from the read position (fewer at the end).
    void read(void* out, unsigned int n);
    // out := a new array (free it with delete[]) holding the next n bytes, or
    // null (nothing read) when fewer than n remain.
    void readAndAlloc(void*& out, unsigned int n);

    // Integers least significant byte first. Too few bytes left: the target
    // and the position stay as they were.
    KVByteBuffer& operator>>(signed char& v);
    KVByteBuffer& operator>>(unsigned char& v);
    KVByteBuffer& operator>>(bool& v);
    KVByteBuffer& operator>>(short& v);
    KVByteBuffer& operator>>(unsigned short& v);
    KVByteBuffer& operator>>(int& v);
    KVByteBuffer& operator>>(unsigned int& v);
    // A 32-bit count, then that many bytes. A count beyond the bytes left
    // gives an empty string (an emptied buffer); the count stays consumed.
    KVByteBuffer& operator>>(KVString& v);
    KVByteBuffer& operator>>(KVByteBuffer& v);

    void setBuffer(unsigned char* bytes, unsigned int size);
    void resize(unsigned int n);
    void resizeAndKeep(unsigned int n);
    // Grows owned bytes as needed; with external bytes what does not fit is
    // dropped.
    void write(const void* bytes, unsigned int n);
    void write(const char* bytes, unsigned int n);

    KVByteBuffer& operator<<(bool v);
    KVByteBuffer& operator<<(unsigned char v);
    KVByteBuffer& operator<<(signed char v);
    KVByteBuffer& operator<<(short v);
    KVByteBuffer& operator<<(unsigned short v);
    KVByteBuffer& operator<<(int v);
    KVByteBuffer& operator<<(unsigned int v);
    // Count (length + 1), then the text with its terminator.
    KVByteBuffer& operator<<(const KVString& v);
    // Count (the other's write position), then that many bytes.
    KVByteBuffer& operator<<(const KVByteBuffer& v);

    // Hands the bytes to the caller (delete[]) and forgets them.
    unsigned char* releaseBuffer();

    // The six-bit alphabet: 0-9, A-Z, "@", a-z, "#". Invalid characters
    // decode to 255.
    static unsigned char getUUCode(unsigned char sixBits);
    static unsigned char getUUDecode(unsigned char character);
    // This buffer becomes the encoding (decoding) of the whole source. A last
    // group of one or two bytes gives two or three characters, and back.
    void uuEncode(KVByteBuffer& source);
    void uuDecode(KVByteBuffer& source);

  private:
    friend class XCodecLZW;  // trims its output to what it wrote

    bool readBytes(unsigned char* out, unsigned int n);
    void writeLE(unsigned int v, unsigned int bytes);
    void freeOwned();

    unsigned char* m_data;
    unsigned int m_size;
    unsigned int m_readPos;
    unsigned int m_writePos;
    bool m_external;
};
