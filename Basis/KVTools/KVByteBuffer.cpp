/*
 * Moves integers, text and nested buffers in and out of one byte array at two independent
 * positions. Extraction of values goes through readBytes, which takes a whole value or nothing;
 * insertion ends in write, where owned memory grows on demand. The methods here keep both
 * positions at or below m_size, so the unsigned subtractions from m_size cannot wrap. Growth
 * leaves spare room, so after writing it is the write position, not the size, that marks the end
 * of the data. Memory that cannot be had leaves a shorter or unchanged buffer instead of an
 * exception.
 */
#include "KVByteBuffer.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {
// Null for zero bytes as well as for failed memory, so callers that shrink m_size to 0 on null
// stay consistent in both cases.
unsigned char* zeroFilled(unsigned int n) {
    return n ? new (std::nothrow) unsigned char[n]() : nullptr;
}
}  // namespace

KVByteBuffer::KVByteBuffer() : m_data(nullptr), m_size(0), m_readPos(0), m_writePos(0), m_external(false) {}

KVByteBuffer::KVByteBuffer(unsigned char* bytes, unsigned int size)
    : m_data(bytes), m_size(bytes ? size : 0), m_readPos(0), m_writePos(0), m_external(true) {}

KVByteBuffer::KVByteBuffer(unsigned int size)
    : m_data(zeroFilled(size)), m_size(m_data ? size : 0), m_readPos(0), m_writePos(0), m_external(false) {}

KVByteBuffer::~KVByteBuffer() {
    freeOwned();
}

// Leaves m_size and the positions alone; a caller that goes on using the buffer must set them
// itself.
void KVByteBuffer::freeOwned() {
    if (!m_external) delete[] m_data;
    m_data = nullptr;
}

void KVByteBuffer::rewind() {
    m_readPos = m_writePos = 0;
}
void KVByteBuffer::forward() {
    m_readPos = m_writePos = m_size;
}

void KVByteBuffer::rewind(unsigned int n) {
    m_readPos = m_readPos > n ? m_readPos - n : 0;
    m_writePos = m_writePos > n ? m_writePos - n : 0;
}

// Both positions move, but the read position decides. With size 10, read 8 and n 3, only 2 bytes
// remain and both go to 10; with read 2 and write 9, read becomes 5 and write stops at 10.
void KVByteBuffer::forward(unsigned int n) {
    if (getRemaining() < n) {
        forward();
        return;
    }
    m_readPos += n;
    m_writePos = m_size - m_writePos > n ? m_writePos + n : m_size;
}

unsigned char KVByteBuffer::peek(unsigned int i) const {
    return i < getRemaining() ? m_data[m_readPos + i] : 0;
}

void KVByteBuffer::read(void* out, unsigned int n) {
    if (!out || !m_data) return;
    if (n > getRemaining()) n = getRemaining();
    std::memcpy(out, m_data + m_readPos, n);
    m_readPos += n;
}

void KVByteBuffer::readAndAlloc(void*& out, unsigned int n) {
    out = nullptr;
    if (n > getRemaining()) return;
    // At least one byte is allocated, so a request for 0 bytes still yields an array and null
    // keeps meaning failure.
    auto* bytes = new (std::nothrow) unsigned char[n ? n : 1]();
    if (!bytes) return;
    read(bytes, n);
    out = bytes;
}

// All or nothing, where read alone would deliver a shorter piece: with 3 bytes left a 4-byte
// integer is refused and the read position stays.
bool KVByteBuffer::readBytes(unsigned char* out, unsigned int n) {
    if (!m_data || getRemaining() < n) return false;
    read(out, n);
    return true;
}

namespace {
// Shifts bytes in from the highest index down: bytes 34 12 (hex) give 0x12, then 0x1234. Beyond n
// = 4 the top bytes would be shifted out.
unsigned int littleEndian(const unsigned char* b, unsigned int n) {
    unsigned int v = 0;
    for (unsigned int i = n; i-- > 0;) v = (v << 8) | b[i];
    return v;
}
}  // namespace

KVByteBuffer& KVByteBuffer::operator>>(signed char& v) {
    unsigned char b[1];
    if (readBytes(b, 1)) v = static_cast<signed char>(b[0]);
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(unsigned char& v) {
    unsigned char b[1];
    if (readBytes(b, 1)) v = b[0];
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(bool& v) {
    unsigned char b[1];
    // Only the value 1 counts as true; 2 to 255 read as false, like 0.
    if (readBytes(b, 1)) v = b[0] == 1;
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(short& v) {
    unsigned char b[2];
    // The cast brings the sign back: bytes FE FF give 0xFFFE, which becomes -2.
    if (readBytes(b, 2)) v = static_cast<short>(littleEndian(b, 2));
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(unsigned short& v) {
    unsigned char b[2];
    if (readBytes(b, 2)) v = static_cast<unsigned short>(littleEndian(b, 2));
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(int& v) {
    unsigned char b[4];
    if (readBytes(b, 4)) v = static_cast<int>(littleEndian(b, 4));
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(unsigned int& v) {
    unsigned char b[4];
    if (readBytes(b, 4)) v = littleEndian(b, 4);
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(KVString& v) {
    unsigned int n = 0;
    unsigned char b[4];
    // The count is held against the bytes really left before anything is allocated, so a damaged
    // count cannot ask for gigabytes.
    if (!readBytes(b, 4) || (n = littleEndian(b, 4)) > getRemaining()) {
        v.assign("");
        return *this;
    }
    auto* text = new (std::nothrow) char[size_t(n) + 1];
    if (!text) {
        v.assign("");
        // Steps over the text that found no memory, so the next extraction starts at the next
        // value. The write position moves along.
        forward(n);
        return *this;
    }
    read(text, n);
    text[n] = 0;
    v.assign(text);  // up to the first zero byte
    delete[] text;
    return *this;
}

KVByteBuffer& KVByteBuffer::operator>>(KVByteBuffer& v) {
    // Extracting into itself would resize away the bytes still being read.
    if (&v == this) return *this;
    unsigned int n = 0;
    unsigned char b[4];
    if (!readBytes(b, 4) || (n = littleEndian(b, 4)) > getRemaining()) {
        v.resize(0);
        return *this;
    }
    v.resize(n);
    unsigned int fits = n < v.m_size ? n : v.m_size;  // wrapped bytes do not grow
    if (fits) read(v.m_data, fits);
    // Skips what v could not take, to keep the stream in step: with n = 10 and room for 6, 6 bytes
    // are copied and 4 passed over.
    forward(n - fits);
    // operator<< sends the bytes up to the write position, so v must count as fully written to be
    // passed on whole.
    v.m_writePos = v.m_size;
    return *this;
}

// An owned array is freed before the new pointer is stored, so bytes must not point into it. From
// here on resize and resizeAndKeep do nothing, until releaseBuffer makes the buffer an owner
// again.
void KVByteBuffer::setBuffer(unsigned char* bytes, unsigned int size) {
    freeOwned();
    m_data = bytes;
    m_size = bytes ? size : 0;
    m_readPos = m_writePos = 0;
    m_external = true;
}

// The old contents are lost. Wrapped bytes keep even their positions, so a caller that wants to
// start at the front must rewind as well.
void KVByteBuffer::resize(unsigned int n) {
    if (m_external) return;
    freeOwned();
    m_data = zeroFilled(n);
    m_size = m_data ? n : 0;
    m_readPos = m_writePos = 0;
}

void KVByteBuffer::resizeAndKeep(unsigned int n) {
    if (m_external) return;
    unsigned char* fresh = zeroFilled(n);
    if (n && !fresh) return;  // no memory: keep what there is
    if (m_data && fresh) std::memcpy(fresh, m_data, m_size < n ? m_size : n);
    delete[] m_data;
    m_data = fresh;
    m_size = n;
    // After shrinking, a position beyond the new end would make getRemaining wrap to a huge
    // number.
    if (m_readPos > n) m_readPos = n;
    if (m_writePos > n) m_writePos = n;
}

void KVByteBuffer::write(const void* bytes, unsigned int n) {
    if (!bytes || n == 0) return;
    // Added in 64 bits, since a write position near 4 GB plus n would wrap in 32 and look as if it
    // fitted.
    if (!m_external && uint64_t(m_writePos) + n > m_size) {
        // Twice the sum, so that a run of small writes seldom reallocates: 4 bytes into an empty
        // buffer give size 8, and 4 more at position 8 give (8 + 4) * 2 = 24.
        uint64_t grown = (uint64_t(m_size) + n) * 2;
        if (grown > UINT32_MAX) grown = UINT32_MAX;
        resizeAndKeep(static_cast<unsigned int>(grown));
    }
    // Reached with no room left when wrapped bytes are full or growing failed. Otherwise the part
    // that fits is written.
    if (m_writePos >= m_size) return;
    unsigned int fits = m_size - m_writePos < n ? m_size - m_writePos : n;
    // memmove, because the source may overlap the target inside the same array.
    std::memmove(m_data + m_writePos, bytes, fits);
    m_writePos += fits;
}

void KVByteBuffer::write(const char* bytes, unsigned int n) {
    write(static_cast<const void*>(bytes), n);
}

// The counterpart of littleEndian: 0x1234 with bytes = 2 gives 34 12. bytes may be 4 at most, the
// size of the local array.
void KVByteBuffer::writeLE(unsigned int v, unsigned int bytes) {
    unsigned char b[4];
    for (unsigned int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(static_cast<const void*>(b), bytes);
}

KVByteBuffer& KVByteBuffer::operator<<(bool v) {
    writeLE(v ? 1 : 0, 1);
    return *this;
}
KVByteBuffer& KVByteBuffer::operator<<(unsigned char v) {
    writeLE(v, 1);
    return *this;
}
KVByteBuffer& KVByteBuffer::operator<<(signed char v) {
    writeLE(static_cast<unsigned char>(v), 1);
    return *this;
}
KVByteBuffer& KVByteBuffer::operator<<(short v) {
    writeLE(static_cast<unsigned short>(v), 2);
    return *this;
}
KVByteBuffer& KVByteBuffer::operator<<(unsigned short v) {
    writeLE(v, 2);
    return *this;
}
KVByteBuffer& KVByteBuffer::operator<<(int v) {
    writeLE(static_cast<unsigned int>(v), 4);
    return *this;
}
KVByteBuffer& KVByteBuffer::operator<<(unsigned int v) {
    writeLE(v, 4);
    return *this;
}

KVByteBuffer& KVByteBuffer::operator<<(const KVString& v) {
    // The terminator is counted and sent: "ab" becomes the count 3, then 'a', 'b' and 0.
    auto n = static_cast<unsigned int>(v.getLength()) + 1;
    writeLE(n, 4);
    write(v.getCharPointer(), n);
    return *this;
}

KVByteBuffer& KVByteBuffer::operator<<(const KVByteBuffer& v) {
    // Taken before the count is written, since that moves the write position when v is this
    // buffer.
    unsigned int n = v.m_writePos;
    if (&v != this) {
        writeLE(n, 4);
        write(static_cast<const void*>(v.m_data), n);
        return *this;
    }
    // Writing into itself may move the bytes: copy them first.
    auto* copy = new (std::nothrow) unsigned char[n ? n : 1];
    if (!copy) return *this;
    if (n) std::memcpy(copy, m_data, n);
    writeLE(n, 4);
    write(static_cast<const void*>(copy), n);
    delete[] copy;
    return *this;
}

unsigned char* KVByteBuffer::releaseBuffer() {
    unsigned char* bytes = m_data;
    m_data = nullptr;
    m_size = m_readPos = m_writePos = 0;
    // Makes the emptied buffer an owner, so the next write can allocate memory of its own.
    m_external = false;
    return bytes;
}

unsigned char KVByteBuffer::getUUCode(unsigned char sixBits) {
    static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ@abcdefghijklmnopqrstuvwxyz#";
    static_assert(sizeof kAlphabet == 65);
    return static_cast<unsigned char>(kAlphabet[sixBits & 0x3F]);
}

// The ranges join without a gap: digits are 0 to 9, capitals 10 to 35, "@" 36, small letters 37 to
// 62 and "#" 63.
unsigned char KVByteBuffer::getUUDecode(unsigned char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 10);
    if (c == '@') return 36;
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 37);
    if (c == '#') return 63;
    return 255;
}

// Encodes into a separate array before resizing, so source may be this buffer itself. All m_size
// bytes are taken, whatever the write position. 5 bytes give 4 + 3 = 7 characters.
void KVByteBuffer::uuEncode(KVByteBuffer& source) {
    unsigned int n = source.m_size;
    uint64_t length = uint64_t(n / 3) * 4 + (n % 3 ? n % 3 + 1 : 0);
    if (length > UINT32_MAX) return;
    auto* out = new (std::nothrow) unsigned char[length ? length : 1];
    if (!out) return;
    const unsigned char* in = source.m_data;
    size_t o = 0;
    for (unsigned int i = 0; i < n; i += 3) {
        unsigned int left = n - i < 3 ? n - i : 3;
        uint32_t v = uint32_t(in[i]) << 16;
        if (left > 1) v |= uint32_t(in[i + 1]) << 8;
        if (left > 2) v |= in[i + 2];
        // left bytes need left + 1 characters, taken from the top of the 24 bits. The single byte
        // 0x41 makes v = 0x410000; shifts of 18 and 12 both leave 16 after the mask, giving "GG".
        for (unsigned int k = 0; k <= left; ++k)
            out[o++] = getUUCode(static_cast<unsigned char>(v >> (18 - 6 * k)));
    }
    resize(static_cast<unsigned int>(length));
    rewind();  // wrapped bytes are not resized: start at their beginning
    write(static_cast<const void*>(out), static_cast<unsigned int>(length));
    delete[] out;
}

// The mirror of uuEncode, with the same separate array: 7 characters give 3 + 2 = 5 bytes.
void KVByteBuffer::uuDecode(KVByteBuffer& source) {
    unsigned int n = source.m_size;
    // A last group of one character carries no whole byte.
    uint64_t length = uint64_t(n / 4) * 3 + (n % 4 > 1 ? n % 4 - 1 : 0);
    auto* out = new (std::nothrow) unsigned char[length ? length : 1];
    if (!out) return;
    const unsigned char* in = source.m_data;
    size_t o = 0;
    for (unsigned int i = 0; i + 1 < n; i += 4) {
        unsigned int chars = n - i < 4 ? n - i : 4;
        uint32_t v = 0;
        // Absent characters count as zero bits, so a short group still lines up at the top: "GG"
        // gives 16, 1040 and, after two more shifts, 0x410000, whose top byte is 0x41.
        for (unsigned int k = 0; k < 4; ++k) v = (v << 6) + (k < chars ? getUUDecode(in[i + k]) : 0);
        for (unsigned int k = 0; k + 1 < chars; ++k) out[o++] = static_cast<unsigned char>(v >> (16 - 8 * k));
    }
    resize(static_cast<unsigned int>(length));
    rewind();  // wrapped bytes are not resized: start at their beginning
    write(static_cast<const void*>(out), static_cast<unsigned int>(length));
    delete[] out;
}
