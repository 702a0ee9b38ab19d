/*
 * Checks a byte buffer that is written and read through stream operators at one shared position,
 * then the six-bit text coding built on it and a scanner that splits text into tokens. Writes
 * advance the position and may grow the storage, so a test rewinds before it reads back what it
 * wrote. Strings and nested buffers travel as a four-byte length followed by their bytes, and a
 * length that exceeds the data must yield an empty result. Buffers laid over a caller's array
 * follow other rules: they keep their size and leave the array to its owner.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KVByteBuffer.h"
#include "KVScanner.h"

namespace {

// Copies the whole size of the buffer, wherever the read position stands.
std::vector<unsigned char> bytes(const KVByteBuffer& b) {
    return std::vector<unsigned char>(b.getBuffer(), b.getBuffer() + b.getSize());
}

TEST(KVByteBuffer, IntegersAreLittleEndian) {
    KVByteBuffer b(16);
    b << int(0x01020304);
    EXPECT_EQ(std::vector<unsigned char>(b.getBuffer(), b.getBuffer() + 4),
              (std::vector<unsigned char>{4, 3, 2, 1}));
    int i = 0;
    b >> i;
    EXPECT_EQ(i, 0x01020304);
}

TEST(KVByteBuffer, EveryIntegerTypeRoundTrips) {
    KVByteBuffer b(0);
    b << true << false << static_cast<unsigned char>(0xFE) << static_cast<signed char>(-3) << short(-2)
      << static_cast<unsigned short>(0xBEEF) << int(-5) << 0xDEADBEEFu;
    // The first bool needs 2 * (0 + 1) = 2 bytes, the unsigned char at position 2 needs 2 * (2 +
    // 1) = 6, and the unsigned short at position 6 needs 2 * (6 + 2) = 16. The two last integers
    // then fill the buffer exactly.
    EXPECT_EQ(b.getSize(), 16u);  // each growth doubles size + what the write needed: 2, 6, 16
    b.rewind();
    bool t = false, f = true;
    unsigned char uc = 0;
    signed char sc = 0;
    short s = 0;
    unsigned short us = 0;
    int i = 0;
    unsigned int u = 0;
    b >> t >> f >> uc >> sc >> s >> us >> i >> u;
    EXPECT_TRUE(t);
    EXPECT_FALSE(f);
    EXPECT_EQ(uc, 0xFE);
    EXPECT_EQ(sc, -3);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(us, 0xBEEF);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, 0xDEADBEEFu);

    unsigned char two[] = {2, 7};
    KVByteBuffer c(two, 2);
    bool b2 = true;
    c >> b2;  // only the byte 1 is true
    EXPECT_FALSE(b2);
    int untouched = 99;
    c >> untouched;  // one byte left: the target stays, the byte too
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(c.getRemaining(), 1u);
}

TEST(KVByteBuffer, StringsCarryTheirTerminator) {
    KVByteBuffer b(0);
    b << KVString("abc");
    b.rewind();
    // The memcmp below reads eight bytes, so a shorter buffer has to end the test here.
    ASSERT_GE(b.getSize(), 8u);
    // The length word is 4 for three letters because it counts the terminator.
    EXPECT_EQ(std::memcmp(b.getBuffer(), "\x04\0\0\0abc\0", 8), 0);
    KVString s("old");
    b >> s;
    EXPECT_EQ(s.strcmp("abc"), 0);
    EXPECT_EQ(s.getLength(), 3);

    // A zero byte inside ends the text.
    unsigned char inner[] = {5, 0, 0, 0, 'a', 'b', 0, 'c', 'd'};
    KVByteBuffer c(inner, sizeof inner);
    c >> s;
    EXPECT_EQ(s.strcmp("ab"), 0);
    // All five announced bytes are consumed although the text stops at the zero after "ab", so
    // whatever follows a string is still read from the right place.
    EXPECT_TRUE(c.eos());
}

TEST(KVByteBuffer, LengthWordsBeyondTheDataGiveNothing) {
    // The length word says 0x7FFFFFFF while two bytes follow it.
    unsigned char huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 'x', 'y'};
    KVByteBuffer b(huge, sizeof huge);
    KVString s("old");
    b >> s;
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(b.getRemaining(), 2u);  // the length word stays consumed

    b.rewind();
    KVByteBuffer inner(10);
    b >> inner;
    EXPECT_EQ(inner.getSize(), 0u);

    b.rewind();
    // A non-null start value shows that the failed read sets the pointer to null.
    void* block = reinterpret_cast<void*>(1);
    // The size comes from the caller here, not from the data. A request for more than remains
    // consumes nothing, unlike the length word above.
    b.readAndAlloc(block, 100);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(b.getRemaining(), sizeof huge);
    b.readAndAlloc(block, 4);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, huge, 4), 0);
    // The block now belongs to the caller, who releases it as an array of unsigned char.
    delete[] static_cast<unsigned char*>(block);
}

TEST(KVByteBuffer, NestedBuffers) {
    KVByteBuffer inner(0);
    inner << int(7) << int(8);
    KVByteBuffer outer(0);
    outer << inner;
    outer.rewind();
    KVByteBuffer back;
    outer >> back;
    // Two integers take eight bytes: the first write grows the inner buffer to 2 * (0 + 4) = 8 and
    // the second fills it.
    EXPECT_EQ(back.getSize(), 8u);
    back.rewind();
    int a = 0, b = 0;
    back >> a >> b;
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);

    outer << outer;  // itself: the bytes are taken before they move
    EXPECT_GT(outer.getSize(), 0u);
}

TEST(KVByteBuffer, Positions) {
    unsigned char data[] = {1, 2, 3, 4, 5, 6};
    KVByteBuffer b(data, sizeof data);
    b.forward(2);
    EXPECT_EQ(b.getRemaining(), 4u);
    // Offsets count from the current position, so after forward(2) offset 3 is the last byte, and
    // offset 4 gives 0 instead of reading past the end.
    EXPECT_EQ(b.peek(0), 3);
    EXPECT_EQ(b.peek(3), 6);
    EXPECT_EQ(b.peek(4), 0);
    b.forward(10);  // more than remains: to the end
    EXPECT_TRUE(b.eos());
    // With a count, rewind steps back from the current position and stops at the start; without
    // one it goes all the way.
    b.rewind(2);
    EXPECT_EQ(b.getRemaining(), 2u);
    b.rewind(100);
    EXPECT_EQ(b.getRemaining(), 6u);
    unsigned char out[8] = {};
    b.forward(4);
    b.read(out, 8);  // fewer at the end
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], 0);
    b.rewind();
    // A null target leaves the position where it is.
    b.read(nullptr, 3);
    EXPECT_EQ(b.getRemaining(), 6u);
    b.forward();
    EXPECT_TRUE(b.eos());
}

TEST(KVByteBuffer, ExternalBytesAreNeitherGrownNorFreed) {
    unsigned char data[4] = {};
    KVByteBuffer b(data, sizeof data);
    b << int(0x11223344) << int(0x55667788);  // the second does not fit
    EXPECT_EQ(b.getSize(), 4u);
    // The first integer is in the array itself, low byte first; the second was dropped whole.
    EXPECT_EQ(data[0], 0x44);
    b.resize(100);
    b.resizeAndKeep(100);
    EXPECT_EQ(b.getSize(), 4u);
    EXPECT_EQ(b.getBuffer(), data);

    KVByteBuffer owned(4);
    owned << int(1);
    owned.resizeAndKeep(2);
    EXPECT_EQ(owned.getSize(), 2u);
    EXPECT_EQ(owned.getBuffer()[0], 1);
    // From here the object stands on the stack array in place of its own storage. Releasing hands
    // the same pointer back and leaves the buffer empty.
    owned.setBuffer(data, 4);
    EXPECT_EQ(owned.getBuffer(), data);
    unsigned char* released = owned.releaseBuffer();
    EXPECT_EQ(released, data);
    EXPECT_EQ(owned.getSize(), 0u);
    EXPECT_EQ(owned.getBuffer(), nullptr);
}

TEST(SixBitText, Alphabet) {
    // The values run 0 to 9 for the digits, 10 to 35 for capitals, 36 for @, 37 to 62 for small
    // letters and 63 for #. A byte outside the alphabet decodes to 255, which no six-bit value can
    // equal.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ@abcdefghijklmnopqrstuvwxyz#";
    for (unsigned v = 0; v < 64; ++v) {
        EXPECT_EQ(KVByteBuffer::getUUCode(static_cast<unsigned char>(v)), alphabet[v]);
        EXPECT_EQ(KVByteBuffer::getUUDecode(static_cast<unsigned char>(alphabet[v])), v);
    }
    for (int bad : {0x21, 0x20, 0x24, 0x5B, 0x00, 0xC0})
        EXPECT_EQ(KVByteBuffer::getUUDecode(static_cast<unsigned char>(bad)), 255);
}

TEST(SixBitText, EncodeAndDecode) {
    struct Case {
        std::vector<unsigned char> in;
        std::string out;
    };
    // Three bytes become four characters of six bits, high bits first: 00 10 83 splits into 0, 1,
    // 2, 3. A short group is padded with zero bits: FF gives 111111 and 110000, the values 63 and
    // 48, so "#l"; FF FF ends in 111100, which is 60 or "x".
    const Case cases[] = {
        {{0, 0, 0}, "0000"},   {{0xFF, 0xFF, 0xFF}, "####"}, {{0x00, 0x10, 0x83}, "0123"}, {{}, ""},
        {{0xFF}, "#l"},         // a last byte gives two characters
        {{0xFF, 0xFF}, "##x"},  // two bytes give three
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> in = c.in;
        KVByteBuffer source(in.data(), static_cast<unsigned int>(in.size()));
        KVByteBuffer text;
        text.uuEncode(source);
        std::string got(reinterpret_cast<const char*>(text.getBuffer()), text.getSize());
        EXPECT_EQ(got, c.out);
        KVByteBuffer back;
        back.uuDecode(text);
        EXPECT_EQ(bytes(back), in);
    }
    // Every length round-trips.
    for (unsigned n = 0; n < 12; ++n) {
        std::vector<unsigned char> in(n);
        // Lengths 0 to 11 meet each remainder of three several times. The values wrap at 256 (250,
        // then 31), which varies the bit patterns.
        for (unsigned i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 37 + 250);
        KVByteBuffer source(in.data(), n), text, back;
        text.uuEncode(source);
        back.uuDecode(text);
        EXPECT_EQ(bytes(back), in) << n;
    }
}

TEST(KVScanner, TokensQuotesAndEscapes) {
    KVScanner scanner;
    KVString token;
    const char* text = "a, \"b,c\", d";
    const char* next = scanner.scanNextToken(text, token, ',');
    EXPECT_EQ(token.strcmp("a"), 0);
    // The returned pointer is past the delimiter and the blanks after it, so it stands on the
    // opening quote at offset 3.
    EXPECT_EQ(next, text + 3);
    next = scanner.scanNextToken(next, token, ',');
    EXPECT_EQ(token.strcmp("b,c"), 0);
    EXPECT_EQ(next, text + 10);
    next = scanner.scanNextToken(next, token, ',');
    EXPECT_EQ(token.strcmp("d"), 0);
    EXPECT_EQ(next, nullptr);

    // An empty rest and a null one differ: "x;   " had a delimiter with nothing useful after it,
    // while null says that no delimiter was found. A loop over tokens can therefore stop at null.
    struct Case {
        const char* text;
        const char* token;
        const char* rest;  // null: the last token
    };
    const Case cases[] = {
        {"   x;y", "x", "y"},
        {"x;   ", "x", ""},
        {"a\\;b;c", "a\\", "b;c"},  // a backslash before another character is ordinary
        {"a\\\"b;c", "a\"b", "c"},
        {"\\(x\\)\\\\;", "(x)\\", ""},
        {"\"q;q\"", "q;q", nullptr},
        {"\"open;x", "open;", nullptr},  // the last byte is taken as the closing quote
        {"\"", "", nullptr},
        {"", "", nullptr},
        {"ab\\", "ab\\", nullptr},
    };
    for (const Case& c : cases) {
        // Old content shows that the token is replaced even when the new one is empty.
        token.assign("old");
        const char* r = scanner.scanNextToken(c.text, token, ';');
        EXPECT_EQ(std::string(token), c.token) << c.text;
        if (c.rest)
            EXPECT_STREQ(r, c.rest) << c.text;
        else
            EXPECT_EQ(r, nullptr) << c.text;
    }
    token.assign("old");
    EXPECT_EQ(scanner.scanNextToken(nullptr, token, ','), nullptr);
    EXPECT_TRUE(token.isEmpty());
}

}  // namespace
