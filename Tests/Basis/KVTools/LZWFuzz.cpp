// Any bytes: the decoder stops where it must; what it gives back, and the
// input itself, survive an encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "XCodecLZW.h"

namespace {
bool same(const KVByteBuffer& a, const unsigned char* b, unsigned int n) {
    return a.getSize() == n && (n == 0 || std::memcmp(a.getBuffer(), b, n) == 0);
}

void roundTrip(XCodecLZW& codec, unsigned char* bytes, unsigned int n) {
    KVByteBuffer in(bytes, n), packed, back;
    if (!codec.encode(in, packed)) return;
    codec.decode(packed, back);
    if (!same(back, bytes, n)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::vector<unsigned char> input(data, data + size);
    XCodecLZW codec;
    KVByteBuffer in(input.data(), static_cast<unsigned int>(size)), decoded;
    codec.decode(in, decoded);
    if (decoded.getSize()) roundTrip(codec, decoded.getBuffer(), decoded.getSize());
    if (size) roundTrip(codec, input.data(), static_cast<unsigned int>(size));
    return 0;
}
