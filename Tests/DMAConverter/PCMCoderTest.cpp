// Isochronous PCM coders: one table of wire layouts, every coder checked
// against it for whole and partial byte counts, null pointers and log lines;
// round trips for the pairs; the worked examples.
#include <gtest/gtest.h>

#include <PCMConverters.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sim/KernelLog.h>

namespace {

// Fills wire buffers before a call, so that bytes beyond the last whole unit can be shown to be
// unwritten.
constexpr uint8_t kUntouchedByte = 0xC3;
// The host-side counterpart. No byte of it is zero, so a sample that was only partly written, or
// not cleared where the wire carries nothing, stands out.
constexpr int32_t kUntouchedSample = 0x5A5A5A5A;

// Wire byte i of a unit carries byte `hostByte` (0 = bits 7..0) of host
// channel `channel` of the unit's host frame.
struct WireByte {
    int channel;
    int hostByte;
};

// Lists the bytes in wire order: the outer loop follows the slots, the inner one the bytes within
// a slot. Slots {1, 0} with bytes {1, 2, 3} give channel 1's three bytes, then channel 0's.
std::vector<WireByte> slots(std::initializer_list<int> hostOfSlot, std::initializer_list<int> hostBytes) {
    std::vector<WireByte> unit;
    for (int h : hostOfSlot)
        for (int b : hostBytes) unit.push_back({h, b});
    return unit;
}
// Skips host byte 0 and puts the lowest carried byte first: 0x12345600 becomes 56 34 12.
std::vector<WireByte> le24(std::initializer_list<int> hostOfSlot) {
    return slots(hostOfSlot, {1, 2, 3});
}
// Keeps just the upper half of the host word: 0x12345600 becomes 34 12.
std::vector<WireByte> le16(std::initializer_list<int> hostOfSlot) {
    return slots(hostOfSlot, {2, 3});
}
// The same three bytes as le24 with the top one first: 0x12345600 becomes 12 34 56.
std::vector<WireByte> be24(std::initializer_list<int> hostOfSlot) {
    return slots(hostOfSlot, {3, 2, 1});
}

// One wire layout and the coders that use it. Either direction may be missing, in which case its
// name and pointer are both null, but each row has at least one.
struct Coder {
    const char* encoderName;
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder;
    const char* decoderName;
    PCM_FORMAT_CONVERTER_USB_TO_HOST decoder;
    int hostChannels;
    // The smallest group of wire bytes a coder handles as a whole. The tests derive unit size,
    // channel order and byte order from this list alone.
    std::vector<WireByte> unit;
    uint32_t unitBytes() const { return uint32_t(unit.size()); }
    // Pairs go by their encoder's name; a decoder-only row falls back to the decoder's, as its
    // encoderName is null.
    std::string label() const { return encoder ? encoderName : decoderName; }
};

// Name and pointer come from the same token, so the text cannot drift from the function. The tests
// rely on this, because the expected log lines contain the coder's exact name.
#define ORVEX_PAIR(enc, dec) #enc, enc, #dec, dec
#define ORVEX_ENCODER_ONLY(enc) #enc, enc, nullptr, nullptr
#define ORVEX_DECODER_ONLY(dec) nullptr, nullptr, #dec, dec

// pcmTo20LSB shares the three-byte layout of pcmTo24LSB. The swap and reorder rows differ from the
// plain ones only in their slot lists, for example {1, 0} for an exchanged pair.
const std::vector<Coder>& coders() {
    static const std::vector<Coder> table = {
        {ORVEX_PAIR(pcmTo16LSB, pcmFrom16LSB), 1, le16({0})},
        {ORVEX_PAIR(pcmTo20LSB, pcmFrom20LSB), 1, le24({0})},
        {ORVEX_PAIR(pcmTo24LSB, pcmFrom24LSB), 1, le24({0})},
        {ORVEX_PAIR(pcmTo32LSB, pcmFrom32LSB), 1, slots({0}, {0, 1, 2, 3})},
        {ORVEX_PAIR(pcmTo24TUSB, pcmFrom24TUSB), 1, be24({0})},
        {ORVEX_PAIR(pcmTo24TUSB2ch, pcmFrom24TUSB2ch), 2, be24({0, 1})},
        {ORVEX_PAIR(pcmTo24Orlund, pcmFrom24Orlund), 1, slots({0}, {3, 1, 2})},
        {ORVEX_PAIR(pcmTo24LSBChannelSwap, pcmFrom24LSBChannelSwap), 2, le24({1, 0})},
        {ORVEX_PAIR(pcmTo16LSBChannelSwap, pcmFrom16LSBChannelSwap), 2, le16({1, 0})},
        {ORVEX_DECODER_ONLY(pcmFrom24LSBChannelSwapRV4), 4, le24({2, 3, 0, 1})},
        {ORVEX_DECODER_ONLY(pcmFrom16LSBChannelSwapRV4), 4, le16({2, 3, 0, 1})},
        {ORVEX_ENCODER_ONLY(pcmTo24Zentrope4CH), 4, le24({0, 2, 1, 3})},
        {ORVEX_ENCODER_ONLY(pcmTo24Zentrope6CH), 6, le24({0, 3, 1, 4, 2, 5})},
    };
    return table;
}

// The cast to unsigned keeps the shift free of sign extension for negative samples.
uint8_t hostByte(int32_t sample, int byte) {
    return uint8_t(uint32_t(sample) >> (8 * byte));
}

// Covers empty, less than one unit, exact and one byte over. For a 3-byte unit the counts are 0,
// 1, 2, 3, 4, 6, 23, 300 and 301, where 23 is seven units plus the longest possible remainder.
std::vector<uint32_t> byteCounts(uint32_t unit) {
    return {0, 1, unit - 1, unit, unit + 1, 2 * unit, 7 * unit + unit - 1, 100 * unit, 100 * unit + 1};
}

// The text must match to the character, including the two spaces after "!=". `whole` is the byte
// count rounded down to full units and `n` the count passed in, so 7 bytes of 3-byte samples end
// in "6 7".
std::string partialLine(const std::string& name, const char* tail, uint32_t whole, uint32_t n) {
    return "USB: ERROR " + name + " : numExpectedBytes !=  " + tail + " " + std::to_string(whole) + " " +
           std::to_string(n);
}

void PrintTo(const Coder& c, std::ostream* os) {
    *os << c.label();
}

// The flags are requirements, not exclusions: codersWith(true, false) returns every row that has
// an encoder, pairs included.
std::vector<Coder> codersWith(bool encoder, bool decoder) {
    std::vector<Coder> rows;
    for (const Coder& c : coders())
        if ((!encoder || c.encoder) && (!decoder || c.decoder)) rows.push_back(c);
    return rows;
}

class PCMCoder : public ::testing::TestWithParam<Coder> {
  protected:
    // The log is shared by all tests, so lines left by an earlier one would upset the exact
    // comparisons.
    void SetUp() override { sim::KernelLog::clear(); }
};
// Three separate suites let each be instantiated with just the rows whose pointers it calls, so
// the test bodies need no null checks.
class PCMEncoder : public PCMCoder {};
class PCMDecoder : public PCMCoder {};
class PCMPair : public PCMCoder {};

TEST_P(PCMEncoder, WritesWholeUnitsInLayoutOrder) {
    const Coder& c = GetParam();
    std::mt19937 rng(11);
    for (uint32_t n : byteCounts(c.unitBytes())) {
        SCOPED_TRACE("n = " + std::to_string(n));
        // Rounds down: with 3-byte units, 23 bytes hold 7 units, and the last two bytes must be
        // neither converted nor counted.
        const uint32_t units = n / c.unitBytes();
        std::vector<int32_t> host(units * uint32_t(c.hostChannels));  // exact size: no over-read
        for (auto& s : host) s = int32_t(rng());
        // Eight extra bytes after the stated size catch writes past n, while the remainder below n
        // catches a partly written unit.
        std::vector<uint8_t> wire(n + 8, kUntouchedByte);
        // SetUp runs once per test, not once per byte count, so each pass clears the log itself.
        sim::KernelLog::clear();
        ASSERT_EQ(c.encoder(wire.data(), host.data(), n), units * uint32_t(c.hostChannels));
        for (uint32_t u = 0; u < units; ++u)
            for (uint32_t i = 0; i < c.unitBytes(); ++i) {
                const WireByte& wb = c.unit[i];
                // Looks up which host byte belongs at this wire position. With le24({1, 0}), wire
                // byte 0 of a unit must be byte 1 of channel 1.
                ASSERT_EQ(wire[u * c.unitBytes() + i],
                          hostByte(host[u * uint32_t(c.hostChannels) + uint32_t(wb.channel)], wb.hostByte))
                    << "unit " << u << " byte " << i;
            }
        // Starts right after the last whole unit, so it checks the partial remainder and the guard
        // bytes together.
        for (size_t i = units * c.unitBytes(); i < wire.size(); ++i) ASSERT_EQ(wire[i], kUntouchedByte) << i;
        const bool partial = n % c.unitBytes() != 0;
        // Exactly one line for a partial count and none for a whole one. A count of 0 is whole and
        // therefore silent.
        EXPECT_EQ(sim::KernelLog::lines(), partial ? std::vector<std::string>{partialLine(
                                                         c.encoderName, "numBytes", units * c.unitBytes(), n)}
                                                   : std::vector<std::string>{});
    }
}

TEST_P(PCMEncoder, NullPointersOnlyCount) {
    const Coder& c = GetParam();
    // The extra byte leaves a partial unit for every encoder row, as the smallest unit is two
    // bytes. The returned count must still be that of five units.
    const uint32_t n = 5 * c.unitBytes() + 1;
    std::vector<int32_t> host(5 * size_t(c.hostChannels), 0x12345678);
    std::vector<uint8_t> wire(n, kUntouchedByte);
    const uint32_t count = 5 * uint32_t(c.hostChannels);
    EXPECT_EQ(c.encoder(nullptr, nullptr, n), count);
    // One missing pointer is enough to stop the conversion, so each is left out in turn as well as
    // both together.
    EXPECT_EQ(c.encoder(nullptr, host.data(), n), count);
    EXPECT_EQ(c.encoder(wire.data(), nullptr, n), count);
    EXPECT_EQ(wire, std::vector<uint8_t>(n, kUntouchedByte));
    // The partial unit is logged on every call, with or without pointers.
    EXPECT_EQ(sim::KernelLog::count(), 3u);
}

TEST_P(PCMDecoder, FillsHostFramesFromTheLayout) {
    const Coder& c = GetParam();
    std::mt19937 rng(12);
    for (uint32_t n : byteCounts(c.unitBytes())) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const uint32_t units = n / c.unitBytes();
        const uint32_t count = units * uint32_t(c.hostChannels);
        std::vector<uint8_t> wire(n);  // exact size: no over-read
        for (auto& b : wire) b = uint8_t(rng());
        // Eight guard samples follow the reported count, so a decoder that also converted the
        // partial unit would be caught.
        std::vector<int32_t> host(count + 8, kUntouchedSample);
        const USB_DEC_DATA in{host.data(), wire.data(), n};
        sim::KernelLog::clear();
        ASSERT_EQ(c.decoder(&in), count);
        for (uint32_t u = 0; u < units; ++u) {
            std::vector<uint32_t> want(size_t(c.hostChannels), 0);  // host bytes no wire byte names are 0
            // Rebuilds each host word from the layout: wire bytes 34 12 of a 16-bit sample go to
            // host bytes 2 and 3 and give 0x12340000. Reordered channels need no special case, as
            // the channel comes from the list.
            for (uint32_t i = 0; i < c.unitBytes(); ++i)
                want[size_t(c.unit[i].channel)] |= uint32_t(wire[u * c.unitBytes() + i])
                                                   << (8 * c.unit[i].hostByte);
            for (int ch = 0; ch < c.hostChannels; ++ch)
                ASSERT_EQ(uint32_t(host[u * uint32_t(c.hostChannels) + uint32_t(ch)]), want[size_t(ch)])
                    << "unit " << u << " channel " << ch;
        }
        for (size_t i = count; i < host.size(); ++i) ASSERT_EQ(host[i], kUntouchedSample) << i;
        const bool partial = n % c.unitBytes() != 0;
        // The decoder's message names pDecData->nBytes where the encoder's says numBytes; the rest
        // of the format is the same.
        EXPECT_EQ(sim::KernelLog::lines(),
                  partial ? std::vector<std::string>{partialLine(c.decoderName, "pDecData->nBytes",
                                                                 units * c.unitBytes(), n)}
                          : std::vector<std::string>{});
    }
}

TEST_P(PCMDecoder, NullPointersOnlyCount) {
    const Coder& c = GetParam();
    // Whole units this time, so the log must stay empty and any line would come from the null
    // pointer itself.
    const uint32_t n = 3 * c.unitBytes();
    std::vector<uint8_t> wire(n, 0x77);
    std::vector<int32_t> host(3 * size_t(c.hostChannels), kUntouchedSample);
    const USB_DEC_DATA noDst{nullptr, wire.data(), n};
    const USB_DEC_DATA noSrc{host.data(), nullptr, n};
    EXPECT_EQ(c.decoder(&noDst), 3u * uint32_t(c.hostChannels));
    EXPECT_EQ(c.decoder(&noSrc), 3u * uint32_t(c.hostChannels));
    EXPECT_EQ(host, std::vector<int32_t>(host.size(), kUntouchedSample));
    EXPECT_EQ(sim::KernelLog::count(), 0u);
}

// Encodes random samples, decodes them and encodes the result again. This ties the two directions
// of a pair to each other, beyond their separate checks against the layout.
TEST_P(PCMPair, RoundTrip) {
    const Coder& c = GetParam();
    std::mt19937 rng(13);
    const uint32_t units = 64;
    std::vector<int32_t> host(units * uint32_t(c.hostChannels));
    for (auto& s : host) s = int32_t(rng());
    std::vector<uint8_t> wire(units * c.unitBytes());
    ASSERT_EQ(c.encoder(wire.data(), host.data(), uint32_t(wire.size())), host.size());
    std::vector<int32_t> back(host.size(), kUntouchedSample);
    const USB_DEC_DATA in{back.data(), wire.data(), uint32_t(wire.size())};
    ASSERT_EQ(c.decoder(&in), host.size());
    // What the wire carries comes back; the host bits it does not carry come back 0.
    uint32_t carried = 0;
    // Gives 0xFFFFFF00 for three-byte samples, 0xFFFF0000 for two-byte ones and all ones for
    // pcmTo32LSB. One mask serves all channels because within each pair's unit every channel
    // carries the same host bytes.
    for (const WireByte& wb : c.unit) carried |= 0xFFu << (8 * wb.hostByte);
    for (size_t i = 0; i < host.size(); ++i) ASSERT_EQ(uint32_t(back[i]), uint32_t(host[i]) & carried) << i;
    // And the wire bytes survive the way back.
    std::vector<uint8_t> again(wire.size());
    // The decoded samples have lost their uncarried bits, yet must encode to the same wire bytes,
    // since those bits never reached the wire.
    c.encoder(again.data(), back.data(), uint32_t(again.size()));
    EXPECT_EQ(again, wire);
}

// Taking encoderName directly is fine here, because codersWith(true, false) returns only rows that
// have one.
INSTANTIATE_TEST_SUITE_P(EveryEncoder, PCMEncoder, ::testing::ValuesIn(codersWith(true, false)),
                         [](const auto& info) { return std::string(info.param.encoderName); });
INSTANTIATE_TEST_SUITE_P(EveryDecoder, PCMDecoder, ::testing::ValuesIn(codersWith(false, true)),
                         [](const auto& info) { return std::string(info.param.decoderName); });
INSTANTIATE_TEST_SUITE_P(EveryPair, PCMPair, ::testing::ValuesIn(codersWith(true, true)),
                         [](const auto& info) { return info.param.label(); });

// --- KT-340 encoders: counted in 3-byte samples, written in 12-byte frames

struct KT340 {
    const char* name;
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder;
    // The host channel within a four-channel frame for each wire slot. {0, 1, 0, 1} sends the
    // first pair twice and never uses channels 2 and 3.
    int hostOfSlot[4];
};

// The returned count and the written data use different units. For n = 15 the encoder returns 5
// samples but writes one 12-byte frame, leaving the last three bytes untouched.
TEST(PCMCoderKT340, CountsSamplesButWritesWholeFrames) {
    const KT340 rows[] = {{"pcmTo24LSB_KT340_00", pcmTo24LSB_KT340_00, {0, 1, 0, 1}},
                          {"pcmTo24LSB_KT340_10", pcmTo24LSB_KT340_10, {2, 3, 0, 1}},
                          {"pcmTo24LSB_KT340_11", pcmTo24LSB_KT340_11, {2, 3, 2, 3}}};
    // Twelve samples make three host frames, exactly what the largest count, 36 bytes, reads.
    const int32_t host[12] = {0x11111100, 0x22222200, 0x33333300, 0x44444400, 0x55555500, 0x66666600,
                              0x77777700, 0x08080800, 0x09090900, 0x0A0A0A00, 0x0B0B0B00, 0x0C0C0C00};
    for (const KT340& k : rows) {
        SCOPED_TRACE(k.name);
        // 9 counts three samples but writes nothing, 13 has a partial sample, and 15 has a whole
        // sample without a whole frame.
        for (uint32_t n : {0u, 2u, 9u, 12u, 13u, 15u, 24u, 36u}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            std::vector<uint8_t> wire(48, kUntouchedByte);
            sim::KernelLog::clear();
            EXPECT_EQ(k.encoder(wire.data(), host, n), n / 3);
            // Two roundings down: bytes to samples, then samples to frames of four. For n = 13
            // that is 4 samples and 1 frame.
            const uint32_t frames = n / 3 / 4;
            for (uint32_t f = 0; f < frames; ++f)
                for (int s = 0; s < 4; ++s)
                    for (int b = 0; b < 3; ++b)
                        ASSERT_EQ(wire[f * 12 + uint32_t(s * 3 + b)],
                                  hostByte(host[f * 4 + uint32_t(k.hostOfSlot[s])], b + 1));
            for (size_t i = frames * 12; i < wire.size(); ++i) ASSERT_EQ(wire[i], kUntouchedByte) << i;
            // The message depends on 3-byte samples, not on frames: 13 logs "12 13", while 9 and
            // 15 stay silent although they do not fill a frame.
            if (n % 3)
                EXPECT_EQ(sim::KernelLog::lines(),
                          std::vector<std::string>{partialLine(k.name, "numBytes", n / 3 * 3, n)});
            else
                EXPECT_EQ(sim::KernelLog::count(), 0u);
        }
        EXPECT_EQ(k.encoder(nullptr, nullptr, 300), 100u);
    }
}

// --- placeholders

TEST(PCMCoderPlaceholders, ConvertNothingAndLogTheirName) {
    sim::KernelLog::clear();
    // Only host[0] is set, to 1. The final check uses it to show that the decoder placeholder did
    // not write to its destination.
    int32_t host[100] = {1};
    uint8_t wire[300];
    std::memset(wire, kUntouchedByte, sizeof wire);
    // A valid call that a real 3-byte coder would answer with 100 must return 0 here and leave the
    // buffer alone.
    EXPECT_EQ(pcmTo24TUSBMSB(wire, host, 300), 0u);
    const USB_DEC_DATA in{host, wire, 300};
    EXPECT_EQ(pcmFrom24TUSBMSB(&in), 0u);
    EXPECT_EQ(pcmTo24TUSBMSB(nullptr, nullptr, 7), 0u);
    // One line per call in call order, including the one with null pointers. The byte count 7 adds
    // no partial-unit message.
    EXPECT_EQ(
        sim::KernelLog::lines(),
        (std::vector<std::string>{"USB: pcmTo24TUSBMSB", "USB: pcmFrom24TUSBMSB", "USB: pcmTo24TUSBMSB"}));
    for (uint8_t b : wire) ASSERT_EQ(b, kUntouchedByte);
    EXPECT_EQ(host[0], 1);
}

// --- worked examples

std::vector<uint8_t> encodeBytes(PCM_FORMAT_CONVERTER_HOST_TO_USB enc, std::vector<int32_t> host, uint32_t n,
                                 uint32_t* count = nullptr) {
    // The buffer has exactly n bytes, so any that the encoder does not fill stay visible as 0xC3
    // in the returned vector.
    std::vector<uint8_t> wire(n, kUntouchedByte);
    const uint32_t c = enc(wire.data(), host.data(), n);
    if (count) *count = c;
    return wire;
}

TEST(PCMCoderExamples, TwentyFourBitLittleEndianOutput) {
    sim::KernelLog::clear();
    uint32_t count = 0;
    EXPECT_EQ(encodeBytes(pcmTo24LSB, {0x12345600, int32_t(0xFEDCBA00)}, 6, &count),
              (std::vector<uint8_t>{0x56, 0x34, 0x12, 0xBA, 0xDC, 0xFE}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(sim::KernelLog::count(), 0u);
    // The seventh byte cannot hold a sample: the count stays 2, the byte stays untouched and a
    // line is logged.
    EXPECT_EQ(encodeBytes(pcmTo24LSB, {0x12345600, int32_t(0xFEDCBA00)}, 7, &count),
              (std::vector<uint8_t>{0x56, 0x34, 0x12, 0xBA, 0xDC, 0xFE, kUntouchedByte}));
    EXPECT_EQ(count, 2u);
    // Less than one sample converts nothing, but is still logged, with 0 as the whole-unit size.
    EXPECT_EQ(encodeBytes(pcmTo24LSB, {0x12345600}, 2, &count),
              (std::vector<uint8_t>{kUntouchedByte, kUntouchedByte}));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sim::KernelLog::lines(),
              (std::vector<std::string>{"USB: ERROR pcmTo24LSB : numExpectedBytes !=  numBytes 6 7",
                                        "USB: ERROR pcmTo24LSB : numExpectedBytes !=  numBytes 0 2"}));
    const int32_t source[96] = {};
    // Sizes can be asked for without buffers: 288 / 3 = 96 and 6000 / 3 = 2000. All three counts
    // are whole, so they add no log lines.
    EXPECT_EQ(pcmTo24LSB(nullptr, nullptr, 288), 96u);
    EXPECT_EQ(pcmTo24LSB(nullptr, source, 288), 96u);
    EXPECT_EQ(pcmTo24LSB(nullptr, nullptr, 6000), 2000u);
}

TEST(PCMCoderExamples, OneSampleDecoders) {
    // The same variable is reused for each decoder, so each must replace the whole word: after
    // 0x12345600, the 16-bit result 0x12340000 shows that the old 0x56 was cleared.
    int32_t out = kUntouchedSample;
    const uint8_t le24Bytes[] = {0x56, 0x34, 0x12};
    USB_DEC_DATA in{&out, le24Bytes, 3};
    EXPECT_EQ(pcmFrom24LSB(&in), 1u);
    EXPECT_EQ(out, 0x12345600);
    const uint8_t le16Bytes[] = {0x34, 0x12};
    in = {&out, le16Bytes, 2};
    EXPECT_EQ(pcmFrom16LSB(&in), 1u);
    EXPECT_EQ(out, 0x12340000);
    const uint8_t le32Bytes[] = {0xEF, 0xCD, 0xAB, 0x89};
    in = {&out, le32Bytes, 4};
    EXPECT_EQ(pcmFrom32LSB(&in), 1u);
    EXPECT_EQ(uint32_t(out), 0x89ABCDEFu);
}

TEST(PCMCoderExamples, ByteOrders) {
    EXPECT_EQ(encodeBytes(pcmTo24TUSB, {0x12345600}, 3), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_EQ(encodeBytes(pcmTo24Orlund, {0x12345600}, 3), (std::vector<uint8_t>{0x12, 0x56, 0x34}));
    EXPECT_EQ(encodeBytes(pcmTo16LSB, {0x12345600}, 2), (std::vector<uint8_t>{0x34, 0x12}));
    std::vector<int32_t> host(50);
    // The first sample is 0x01030507, whose bits 11..8 are 5. If pcmTo20LSB cut samples to 20
    // bits, these would vanish and the two outputs would differ.
    for (size_t i = 0; i < host.size(); ++i) host[i] = int32_t(0x01030507u * uint32_t(i + 1));
    EXPECT_EQ(encodeBytes(pcmTo20LSB, host, 150), encodeBytes(pcmTo24LSB, host, 150));
}

TEST(PCMCoderExamples, ChannelOrders) {
    // Builds samples whose top byte is a channel tag and whose other bytes are zero, so channel
    // order can be read straight off the wire.
    auto samples = [](std::vector<uint8_t> tops) {
        std::vector<int32_t> v;
        for (uint8_t t : tops) v.push_back(int32_t(uint32_t(t) << 24));
        return v;
    };
    auto topsOf = [](const std::vector<uint8_t>& wire, size_t sampleBytes) {
        std::vector<uint8_t> tops;
        // In these little-endian formats the top byte is the last of each sample, so for
        // three-byte samples the tags are at 2, 5, 8 and so on.
        for (size_t i = sampleBytes - 1; i < wire.size(); i += sampleBytes) tops.push_back(wire[i]);
        return tops;
    };
    EXPECT_EQ(topsOf(encodeBytes(pcmTo24Zentrope6CH, samples({0, 1, 2, 3, 4, 5}), 18), 3),
              (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
    EXPECT_EQ(topsOf(encodeBytes(pcmTo24Zentrope4CH, samples({0, 1, 2, 3}), 12), 3),
              (std::vector<uint8_t>{0, 2, 1, 3}));
    EXPECT_EQ(topsOf(encodeBytes(pcmTo24LSB_KT340_10, samples({0xA, 0xB, 0xC, 0xD}), 12), 3),
              (std::vector<uint8_t>{0xC, 0xD, 0xA, 0xB}));
    EXPECT_EQ(topsOf(encodeBytes(pcmTo24LSB_KT340_00, samples({0xA, 0xB, 0xC, 0xD}), 12), 3),
              (std::vector<uint8_t>{0xA, 0xB, 0xA, 0xB}));

    // Four little-endian samples tagged A, B, C, D. Wire slots 0 and 1 go to host channels 2 and
    // 3, so the host frame reads C, D, A, B.
    const uint8_t rv4[12] = {0, 0, 0xA, 0, 0, 0xB, 0, 0, 0xC, 0, 0, 0xD};
    int32_t out[4];
    USB_DEC_DATA in{out, rv4, 12};
    EXPECT_EQ(pcmFrom24LSBChannelSwapRV4(&in), 4u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), samples({0xC, 0xD, 0xA, 0xB}));
    // Two-byte samples carry their tag in the second byte. Wire order A, B must come back as B, A.
    const uint8_t swap16[4] = {0, 0xA, 0, 0xB};
    in = {out, swap16, 4};
    EXPECT_EQ(pcmFrom16LSBChannelSwap(&in), 2u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 2), samples({0xB, 0xA}));
}

}  // namespace
