/*
 * Compresses bytes by replacing repeated strings with dictionary codes, and expands them again.
 * The encoder grows a tree of strings, searched child by child; the decoder grows the same
 * dictionary as links from each string to its prefix, one entry behind, because an entry's last
 * byte is known only from the next code. No width change or reset is sent, so both sides must make
 * them after the same code, and a limit changed in one needs the matching change in the other. The
 * pointer arrays last as long as the object, their entries for one call.
 */
#include "XCodecLZW.h"

#include <new>

XCodecLZW::~XCodecLZW() {
    freeEncodeEntries();
    freeDecodeEntries();
    delete[] m_encDictionary;
    delete[] m_decDictionary;
}

// ---- encoder ----

void XCodecLZW::putCode(KVByteBuffer& out, uint32_t code) {
    // Fewer than 8 bits stay behind from the last call, so with a 12-bit code at most 19 are in
    // use and the 32-bit word has room. For "aaa" the codes are 97 and 256: at 9 bits each they
    // come out as the bytes 0x30, 0xC0 and, after the final padding, 0x00.
    m_encOutBits = (m_encOutBits << m_encWidth) | code;
    m_encOutCount = static_cast<uint8_t>(m_encOutCount + m_encWidth);
    while (m_encOutCount >= 8) {
        m_encOutCount = static_cast<uint8_t>(m_encOutCount - 8);
        out << static_cast<unsigned char>(m_encOutBits >> m_encOutCount);
    }
    m_encOutBits &= (1u << m_encOutCount) - 1;
}

void XCodecLZW::freeEncodeEntries() {
    if (!m_encDictionary) return;
    for (unsigned i = 0; i < kDictionarySize; ++i) {
        delete m_encDictionary[i];
        m_encDictionary[i] = nullptr;
    }
}

void XCodecLZW::resetEncodeDictionary() {
    // Only the links are cut. The entries stay allocated, and encode overwrites them as their
    // codes come round again.
    for (unsigned i = 0; i < kDictionarySize; ++i)
        if (XEncodeDictionaryValue* e = m_encDictionary[i]) e->firstChild = e->nextSibling = nullptr;
    m_encNextCode = m_encFirstFree;
    m_encWidth = m_encInitialWidth;
}

bool XCodecLZW::encode(KVByteBuffer& in, KVByteBuffer& out) {
    in.rewind();
    out.resize(0);
    out.rewind();
    m_encOutBits = 0;
    m_encOutCount = 0;
    if (!m_encDictionary) {
        m_encDictionary = new (std::nothrow) XEncodeDictionaryValue*[kDictionarySize]();
        if (!m_encDictionary) return false;
    }
    freeEncodeEntries();
    if (in.eos()) return true;

    for (uint32_t i = 0; i <= m_encHighestLiteral; ++i) {
        m_encDictionary[i] = new (std::nothrow) XEncodeDictionaryValue{i, i, nullptr, nullptr};
        if (!m_encDictionary[i]) {
            freeEncodeEntries();
            return false;
        }
    }
    m_encNextCode = m_encFirstFree;
    m_encWidth = m_encInitialWidth;

    unsigned char c = 0;
    in >> c;
    XEncodeDictionaryValue* current = m_encDictionary[c];
    while (!in.eos()) {
        in >> c;
        XEncodeDictionaryValue* child = current->firstChild;
        XEncodeDictionaryValue* last = nullptr;
        while (child && child->value != c) {
            last = child;
            child = child->nextSibling;
        }
        if (child) {
            current = child;
            continue;
        }
        putCode(out, current->code);
        XEncodeDictionaryValue*& slot = m_encDictionary[m_encNextCode];
        if (!slot) slot = new (std::nothrow) XEncodeDictionaryValue;
        if (!slot) {
            freeEncodeEntries();
            return false;
        }
        *slot = XEncodeDictionaryValue{c, m_encNextCode, nullptr, nullptr};
        (last ? last->nextSibling : current->firstChild) = slot;
        ++m_encNextCode;
        // Adding code 511 makes the next code 512, so the following code takes 10 bits. Filling
        // the table at 4096 also raises the width, to 13, but the reset right after puts it back
        // to 9.
        if (m_encNextCode == (1u << m_encWidth)) ++m_encWidth;
        if (m_encNextCode >= kDictionarySize) resetEncodeDictionary();
        // The byte that broke the match starts the next string, after a reset too, so the first
        // code of a new dictionary is a single byte, as freshStart expects.
        current = m_encDictionary[c];
    }
    putCode(out, current->code);
    if (m_encOutCount > 0) out << static_cast<unsigned char>(m_encOutBits << (8 - m_encOutCount));
    m_encOutBits = 0;
    m_encOutCount = 0;
    freeEncodeEntries();
    out.resizeAndKeep(out.m_writePos);  // growth doubles the block: its size is what was written
    return true;
}

// ---- decoder ----

void XCodecLZW::freeDecodeEntries() {
    if (!m_decDictionary) return;
    for (unsigned i = 0; i < kDictionarySize; ++i) {
        delete m_decDictionary[i];
        m_decDictionary[i] = nullptr;
    }
}

bool XCodecLZW::hasCode(KVByteBuffer& in) const {
    // The encoder's end padding is under 8 bits and a code has at least 9, so the padding is not
    // taken for a code.
    return !in.eos() || m_decInCount >= m_decWidth;
}

bool XCodecLZW::getCode(KVByteBuffer& in, uint32_t& code) {
    while (m_decInCount < m_decWidth) {
        if (in.eos()) return false;
        unsigned char b = 0;
        in >> b;
        m_decInBits = (m_decInBits << 8) | b;
        m_decInCount = static_cast<uint8_t>(m_decInCount + 8);
    }
    m_decInCount = static_cast<uint8_t>(m_decInCount - m_decWidth);
    code = (m_decInBits >> m_decInCount) & ((1u << m_decWidth) - 1);
    m_decInBits &= (1u << m_decInCount) - 1;
    return true;
}

bool XCodecLZW::putString(KVByteBuffer& out, const XDecodeDictionaryValue* entry, uint32_t& first) {
    // Prefix links lead back to a single byte; the stack bounds the walk even
    // if they did not.
    unsigned char stack[kDictionarySize];
    unsigned n = 0;
    for (; entry && n < kDictionarySize; entry = entry->prefix)
        stack[n++] = static_cast<unsigned char>(entry->value);
    if (entry || n == 0) return false;
    first = stack[n - 1];
    unsigned char reversed[kDictionarySize];
    for (unsigned i = 0; i < n; ++i) reversed[i] = stack[n - 1 - i];
    out.write(static_cast<const void*>(reversed), n);
    return true;
}

void XCodecLZW::decode(KVByteBuffer& in, KVByteBuffer& out) {
    in.rewind();
    out.resize(0);
    out.rewind();
    m_decInBits = 0;
    m_decInCount = 0;
    if (!m_decDictionary) {
        m_decDictionary = new (std::nothrow) XDecodeDictionaryValue*[kDictionarySize]();
        if (!m_decDictionary) return;
    }
    freeDecodeEntries();
    if (in.eos()) return;

    for (uint32_t i = 0; i < kDictionarySize; ++i) {
        m_decDictionary[i] =
            new (std::nothrow) XDecodeDictionaryValue{i <= m_decHighestLiteral ? i : 0, nullptr};
        if (!m_decDictionary[i]) {
            freeDecodeEntries();
            return;
        }
    }
    m_decNextCode = m_decFirstFree;
    m_decWidth = m_decInitialWidth;

    uint32_t code = 0, previous = 0, first = 0;
    // A fresh start reads a code that must name a single byte: no entry
    // beyond them exists yet.
    auto freshStart = [&]() {
        if (!getCode(in, code) || code > m_decHighestLiteral) return false;
        if (!putString(out, m_decDictionary[code], first)) return false;
        previous = code;
        return true;
    };

    if (freshStart()) {
        while (hasCode(in)) {
            if (!getCode(in, code) || code > m_decNextCode) break;
            if (code < m_decNextCode) {
                if (!putString(out, m_decDictionary[code], first)) break;
            } else {
                // The code names the very entry still to be made, so its string is the previous
                // one plus that string's first byte. With "aaa", 97 gives "a", then 256 arrives
                // while m_decNextCode is 256 and gives "aa".
                uint32_t f = first;
                if (!putString(out, m_decDictionary[previous], first)) break;
                unsigned char last = static_cast<unsigned char>(f);
                out.write(static_cast<const void*>(&last), 1);
                // The string starts as the previous one did.
            }
            // Counted from a fresh start, the encoder resets after its 3840th code, when its next
            // code reaches 4096. The decoder is one entry behind and has not yet added the one for
            // this code, so it stands at 4094.
            if (m_decNextCode == kDictionarySize - 2) {
                for (uint32_t i = m_decFirstFree; i < kDictionarySize; ++i)
                    m_decDictionary[i]->prefix = nullptr;
                m_decNextCode = m_decFirstFree;
                m_decWidth = m_decInitialWidth;
                if (!hasCode(in) || !freshStart()) break;
                continue;
            }
            XDecodeDictionaryValue* e = m_decDictionary[m_decNextCode];
            e->prefix = m_decDictionary[previous];
            e->value = first;
            ++m_decNextCode;
            // Being one entry behind, the decoder widens one early: at 511 here, where the encoder
            // is at 512.
            if (m_decNextCode + 1 == (1u << m_decWidth)) ++m_decWidth;
            previous = code;
        }
    }
    freeDecodeEntries();
    out.resizeAndKeep(out.m_writePos);
}
