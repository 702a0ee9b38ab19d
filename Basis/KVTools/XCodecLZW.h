// LZW compression over byte buffers: codes of 9 to 12 bits, packed most
// significant bit first; the dictionary starts again (without a reset code)
// when it is full. The decoder accepts any input: it stops at the first code
// it cannot resolve and keeps what it has written.
#pragma once

#include <cstdint>

#include "KVByteBuffer.h"

struct XEncodeDictionaryValue {
    uint32_t value = 0;
    uint32_t code = 0;
    XEncodeDictionaryValue* firstChild = nullptr;
    XEncodeDictionaryValue* nextSibling = nullptr;  // children in the order they were made
};

struct XDecodeDictionaryValue {
    uint32_t value = 0;
    XDecodeDictionaryValue* prefix = nullptr;  // null for the 256 single bytes
};

class XCodecLZW {
  public:
    XCodecLZW() = default;
    virtual ~XCodecLZW();
    XCodecLZW(const XCodecLZW&) = delete;
    XCodecLZW& operator=(const XCodecLZW&) = delete;

    // Both read all of in (its whole size) and leave out holding exactly the
    // bytes produced, read position at the start.
    // out := the compressed form of in; false when memory ran out.
    bool encode(KVByteBuffer& in, KVByteBuffer& out);
    // out := what in decompresses to, as far as it can be decoded.
    void decode(KVByteBuffer& in, KVByteBuffer& out);

    static constexpr unsigned kDictionarySize = 4096;

  private:
    // encoder
    void putCode(KVByteBuffer& out, uint32_t code);
    void freeEncodeEntries();
    void resetEncodeDictionary();

    // decoder
    bool getCode(KVByteBuffer& in, uint32_t& code);
    bool hasCode(KVByteBuffer& in) const;
    // Writes the string of `entry`; its first byte into `first`.
    bool putString(KVByteBuffer& out, const XDecodeDictionaryValue* entry, uint32_t& first);
    void freeDecodeEntries();

    uint32_t m_encNextCode = 0;
    uint32_t m_encOutBits = 0;
    uint8_t m_encOutCount = 0;
    uint8_t m_encInitialWidth = 9;
    uint8_t m_encWidth = 9;
    uint32_t m_encFirstFree = 256;
    uint32_t m_encHighestLiteral = 255;
    XEncodeDictionaryValue** m_encDictionary = nullptr;

    uint32_t m_decNextCode = 0;
    uint32_t m_decInBits = 0;
    uint8_t m_decInCount = 0;
    uint8_t m_decInitialWidth = 9;
    uint8_t m_decWidth = 9;
    uint32_t m_decFirstFree = 256;
    uint32_t m_decHighestLiteral = 255;
    XDecodeDictionaryValue** m_decDictionary = nullptr;
};
