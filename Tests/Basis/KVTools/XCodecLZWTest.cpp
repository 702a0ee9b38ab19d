#include <gtest/gtest.h>

#include <vector>

#include "XCodecLZW.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes contents(const KVByteBuffer& b) {
    return Bytes(b.getBuffer(), b.getBuffer() + b.getSize());
}

Bytes encode(Bytes in) {
    KVByteBuffer source(in.data(), static_cast<unsigned int>(in.size())), out;
    XCodecLZW codec;
    EXPECT_TRUE(codec.encode(source, out));
    return contents(out);
}

Bytes decode(Bytes in) {
    KVByteBuffer source(in.data(), static_cast<unsigned int>(in.size())), out;
    XCodecLZW codec;
    codec.decode(source, out);
    return contents(out);
}

// Codes packed most significant bit first, the last byte filled with zeros.
class BitWriter {
  public:
    void put(unsigned code, unsigned width) {
        for (unsigned i = width; i-- > 0;) bit((code >> i) & 1);
    }
    Bytes done() {
        while (m_count) bit(0);
        return m_out;
    }

  private:
    void bit(unsigned b) {
        m_acc = static_cast<unsigned char>((m_acc << 1) | b);
        if (++m_count == 8) {
            m_out.push_back(m_acc);
            m_count = 0;
            m_acc = 0;
        }
    }
    Bytes m_out;
    unsigned char m_acc = 0;
    unsigned m_count = 0;
};

// The width of the k-th code (from 1) since the dictionary last started: one
// entry joins after each code, and 4096 codes' worth starts it again.
unsigned widthOf(unsigned k) {
    return k <= 256 ? 9 : k <= 768 ? 10 : k <= 1792 ? 11 : 12;
}
constexpr unsigned kCodesPerDictionary = 3840;

// Every ordered pair of bytes exactly once: no string of two bytes repeats,
// so each byte is sent as its own code.
Bytes allPairs() {
    // Each byte goes on to the largest byte it has not yet been followed by.
    static const Bytes seq = [] {
        std::vector<int> nextFollower(256, 255);
        Bytes s{0};
        while (nextFollower[s.back()] >= 0) s.push_back(static_cast<unsigned char>(nextFollower[s.back()]--));
        return s;
    }();
    return seq;
}

Bytes literalsAsCodes(const Bytes& in, size_t count) {
    BitWriter w;
    for (size_t i = 0; i < count; ++i) w.put(in[i], widthOf(unsigned(i % kCodesPerDictionary) + 1));
    return w.done();
}

TEST(XCodecLZW, AKnownShortText) {
    // A, B, AB, ABA in nine bits each.
    EXPECT_EQ(encode({'A', 'B', 'A', 'B', 'A', 'B', 'A'}), (Bytes{0x20, 0x90, 0xA0, 0x10, 0x20}));
    EXPECT_EQ(decode({0x20, 0x90, 0xA0, 0x10, 0x20}), (Bytes{'A', 'B', 'A', 'B', 'A', 'B', 'A'}));
}

TEST(XCodecLZW, WidthsGrowFromNineToTwelveAndStartAgain) {
    Bytes in = allPairs();
    ASSERT_EQ(in.size(), 65537u);
    Bytes expected = literalsAsCodes(in, in.size());
    EXPECT_EQ(encode(in), expected);
    EXPECT_EQ(decode(expected), in);
}

TEST(XCodecLZW, RoundTrips) {
    std::vector<Bytes> cases = {
        {},
        {42},
        {'a', 'a', 'a'},  // a code used in the step that makes it
        Bytes(1000, 0),
    };
    Bytes noise(200000);
    uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24 & 0x0F);
    cases.push_back(noise);
    for (const Bytes& in : cases) EXPECT_EQ(decode(encode(in)), in) << in.size() << " bytes";
}

TEST(XCodecLZW, ARepeatedByteFillsTheDictionaryMoreThanOnce) {
    // Strings of 1, 2, 3, ... bytes: 3840 codes take about 7.4 million bytes.
    Bytes in(8000000, 'z');
    Bytes packed = encode(in);
    EXPECT_LT(packed.size(), 20000u);
    EXPECT_EQ(decode(packed), in);
}

TEST(XCodecLZW, TheDecoderStopsAtCodesItCannotResolve) {
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned, unsigned>> codes;  // code, width
        Bytes out;
    };
    const Case cases[] = {
        {"first code names an empty entry", {{300, 9}, {65, 9}}, {}},
        {"code beyond the next free one", {{65, 9}, {66, 9}, {400, 9}, {67, 9}}, {'A', 'B'}},
        {"the next free code itself", {{65, 9}, {256, 9}, {66, 9}}, {'A', 'A', 'A', 'B'}},
        {"a truncated last code", {{65, 9}, {66, 5}}, {'A'}},
    };
    for (const Case& c : cases) {
        BitWriter w;
        for (auto [code, width] : c.codes) w.put(code, width);
        EXPECT_EQ(decode(w.done()), c.out) << c.what;
    }

    // After the dictionary starts again the next code must be a single byte.
    Bytes in = allPairs();
    BitWriter w;
    for (unsigned i = 0; i < kCodesPerDictionary; ++i) w.put(in[i], widthOf(i + 1));
    w.put(300, 9);
    w.put('x', 9);
    EXPECT_EQ(decode(w.done()), Bytes(in.begin(), in.begin() + kCodesPerDictionary));
}

TEST(XCodecLZW, ACodecIsReusable) {
    XCodecLZW codec;
    Bytes a(500, 'a'), b = {1, 2, 3, 1, 2, 3, 1, 2, 3};
    for (const Bytes& in : {a, b, a}) {
        Bytes copy = in;
        KVByteBuffer source(copy.data(), static_cast<unsigned int>(copy.size())), packed, back;
        ASSERT_TRUE(codec.encode(source, packed));
        codec.decode(packed, back);
        EXPECT_EQ(contents(back), in);
    }
}

}  // namespace
