// One table of every bulk converter routine, portable and optimised, that the
// tests and the fuzz target run their cases against.
#pragma once

#include <DMAConverterRoutines.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace cases {

// Only the bit-plane decoders have rows for all three variants. Encoder rows are Portable or
// Optimised, and Pravel rows are Portable only.
enum class Variant { Portable, Optimised, SSE };

// These endings match the tokens pasted onto the routine names, so a label such as dmaEncode02_C
// is the exact name of the function under test.
inline const char* suffix(Variant v) {
    return v == Variant::Portable ? "_C" : v == Variant::Optimised ? "_ASM" : "_SSE";
}

enum class DecoderLayout { Slot16, Slot32, Pravel };

// One decoder routine with its layout and size. Variants of a converter share `name` and differ in
// `variant` and `fn`.
struct Decoder {
    const char* name;
    Variant variant;
    DMA_CONVERTER fn;
    DecoderLayout layout;
    int channels;
    int frames;  // host frames per block
    // Decoders report samples, while an encoder's `result` is in bytes: 2 channels * 8 frames = 16
    // here, against 80 for dmaEncode02.
    uint32_t samples() const { return uint32_t(channels * frames); }
    std::string label() const { return std::string(name) + suffix(variant); }
};

// n keeps its leading zero because it is pasted into the routine name. As a number, 08 would be an
// invalid octal literal, so 1##n - 100 is used: 108 - 100 = 8.
#define ORVEX_DEC16(n, v, sfx)                                                                           \
    {                                                                                                    \
        "dmaDecode16To" #n "At32Bit", Variant::v, dmaDecode16To##n##At32Bit##sfx, DecoderLayout::Slot16, \
            1##n - 100, 8                                                                                \
    }
// The channel counts here start at 18 and have no leading zero, so n serves directly as a number.
#define ORVEX_DEC32(n, v, sfx) \
    { "dmaDecode32To" #n "At32Bit", Variant::v, dmaDecode32To##n##At32Bit##sfx, DecoderLayout::Slot32, n, 4 }
// X is a stem: ORVEX_DEC pasted with 16 or 32 selects the row macro. Up to 16 channels use the
// 16-slot stream, and 18 to 32 the 32-slot one.
#define ORVEX_DEC_ALL(X, v, sfx)                                                                       \
    X##16(02, v, sfx), X##16(04, v, sfx), X##16(06, v, sfx), X##16(08, v, sfx), X##16(10, v, sfx),     \
        X##16(12, v, sfx), X##16(14, v, sfx), X##16(16, v, sfx), X##32(18, v, sfx), X##32(20, v, sfx), \
        X##32(22, v, sfx), X##32(24, v, sfx), X##32(26, v, sfx), X##32(28, v, sfx), X##32(30, v, sfx), \
        X##32(32, v, sfx)

// The table is built on the first call, so it does not depend on the order in which static objects
// are initialised.
inline const std::vector<Decoder>& decoders() {
    static const std::vector<Decoder> table = {
        ORVEX_DEC_ALL(ORVEX_DEC, Portable, _C),
        ORVEX_DEC_ALL(ORVEX_DEC, Optimised, _ASM),
        ORVEX_DEC_ALL(ORVEX_DEC, SSE, _SSE),
        {"dmaDecode16To08At32Bit_PRAVEL", Variant::Portable, dmaDecode16To08At32Bit_PRAVEL_C,
         DecoderLayout::Pravel, 8, 16},
        {"dmaDecode16To16At32Bit_PRAVEL", Variant::Portable, dmaDecode16To16At32Bit_PRAVEL_C,
         DecoderLayout::Pravel, 16, 8},
        {"dmaDecode16To32At32Bit_PRAVEL", Variant::Portable, dmaDecode16To32At32Bit_PRAVEL_C,
         DecoderLayout::Pravel, 32, 4},
    };
    return table;
}
#undef ORVEX_DEC16
#undef ORVEX_DEC32
#undef ORVEX_DEC_ALL

// Plain puts channel c in slot c and silence in the rest. TenSlot adds slots 8 and 9, which repeat
// or extend the first eight. Pravel packs three-byte samples instead of bit planes.
enum class EncoderLayout { Plain, TenSlot, Pravel };

// `right` and `late` have a meaning only for TenSlot rows; the other rows set both to 0.
struct Encoder {
    const char* name;
    Variant variant;
    DMA_CONVERTER fn;
    EncoderLayout layout;
    int channels;  // host channels per frame
    int right;     // ten-slot: host channel of slot 9
    int late;      // ten-slot: host channel of slot 8, one frame late (and carried)
    // Host bytes consumed per block, which is also what the routine returns for null pointers.
    uint32_t result;
    std::string label() const { return std::string(name) + suffix(variant); }
};

// 40 is ten frames of four-byte samples, so 02 gives 2 * 40 = 80 bytes.
#define ORVEX_ENC(n, v, sfx)                                                                   \
    {                                                                                          \
        "dmaEncode" #n, Variant::v, dmaEncode##n##sfx, EncoderLayout::Plain, 1##n - 100, 0, 0, \
            uint32_t((1##n - 100) * 40)                                                        \
    }
// The pair is given as zero-based channels: 34 has right = 2 and late = 3. The host still supplies
// eight channels, so the result is 8 * 40 = 320.
#define ORVEX_ENC10(xy, r, l, v, sfx) \
    { "dmaEncode10_" #xy, Variant::v, dmaEncode10_##xy##sfx, EncoderLayout::TenSlot, 8, r, l, 320 }
// Here the host supplies ten channels. Channel 8 goes to slot 9 at once and channel 9 to slot 8
// one frame late.
#define ORVEX_ENCQK(v, sfx) \
    { "dmaEncode10_QK", Variant::v, dmaEncode10_QK##sfx, EncoderLayout::TenSlot, 10, 8, 9, 400 }
// The converters that exist in both variants. The plain 10 to 16 channel and Pravel encoders are
// portable only and are listed separately in encoders().
#define ORVEX_ENC_OPTIMISED(v, sfx)                                                                  \
    ORVEX_ENC(02, v, sfx), ORVEX_ENC(04, v, sfx), ORVEX_ENC(06, v, sfx), ORVEX_ENC(08, v, sfx),      \
        ORVEX_ENC10(12, 0, 1, v, sfx), ORVEX_ENC10(34, 2, 3, v, sfx), ORVEX_ENC10(56, 4, 5, v, sfx), \
        ORVEX_ENC10(78, 6, 7, v, sfx), ORVEX_ENCQK(v, sfx)

inline const std::vector<Encoder>& encoders() {
    static const std::vector<Encoder> table = {
        ORVEX_ENC_OPTIMISED(Portable, _C),
        ORVEX_ENC_OPTIMISED(Optimised, _ASM),
        ORVEX_ENC(10, Portable, _C),
        ORVEX_ENC(12, Portable, _C),
        ORVEX_ENC(14, Portable, _C),
        ORVEX_ENC(16, Portable, _C),
        {"dmaEncode08_PRAVEL", Variant::Portable, dmaEncode08_PRAVEL_C, EncoderLayout::Pravel, 8, 0, 0, 640},
        {"dmaEncode16_PRAVEL", Variant::Portable, dmaEncode16_PRAVEL_C, EncoderLayout::Pravel, 16, 0, 0, 640},
        {"dmaEncode32_PRAVEL", Variant::Portable, dmaEncode32_PRAVEL_C, EncoderLayout::Pravel, 32, 0, 0, 640},
    };
    return table;
}
#undef ORVEX_ENC
#undef ORVEX_ENC10
#undef ORVEX_ENCQK
#undef ORVEX_ENC_OPTIMISED

// GoogleTest finds PrintTo through the argument's namespace, so it has to stay in `cases`. Without
// it a failing parameter would be printed as raw bytes.
inline void PrintTo(const Decoder& d, std::ostream* os) {
    *os << d.label();
}
inline void PrintTo(const Encoder& e, std::ostream* os) {
    *os << e.label();
}

// Row cannot be deduced from a lambda passed as std::function, so callers with a lambda name it,
// as in where<Encoder>(...). Table order is kept.
template <typename Row>
std::vector<Row> where(const std::vector<Row>& table, const std::function<bool(const Row&)>& keep) {
    std::vector<Row> rows;
    for (const Row& r : table)
        if (keep(r)) rows.push_back(r);
    return rows;
}

// Variants of one converter name, for the worked examples.
template <typename Row>
std::vector<Row> named(const std::vector<Row>& table, const std::string& name) {
    // The name is compared without its suffix, so "dmaEncode02" returns both the _C and the _ASM
    // row. A name found in no row gives an empty list.
    std::vector<Row> rows;
    for (const Row& r : table)
        if (name == r.name) rows.push_back(r);
    return rows;
}

}  // namespace cases
