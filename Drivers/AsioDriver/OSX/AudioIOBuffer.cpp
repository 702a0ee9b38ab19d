/*
 * Manages a client and a hardware block of samples and converts interleaved audio between integer
 * and float. Blocks are allocated for kMaxFrames, so a new frame count only changes the recorded
 * sizes, while a new channel count replaces both blocks. Replaced blocks go to a RetiredBlocks
 * list if one is given and stay allocated until freeAll; otherwise they are freed at once. The
 * converters are independent of the buffer class and work on whatever memory they are handed.
 */
#include "AudioIOBuffer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "KVIOTrace.h"

namespace {

// Full scale of the input ring: the largest multiple of 128 below 2^31, so
// that full scale maps to +-1.0.
constexpr Float32 kInputScale = 2147483520.0f;

// NaN is handled first because it fails both comparisons and converting it to an integer is
// undefined. As a float, 2147483647 rounds up to 2^31, so the largest value reaching the cast is
// 2147483520, which fits. The cast drops the fraction: -1.7 becomes -1.
int32_t saturated(Float32 product) {
    if (std::isnan(product)) return 0;
    if (product >= 2147483647.0f) return INT32_MAX;
    if (product <= -2147483648.0f) return INT32_MIN;
    return int32_t(product);
}

void convertInPlace(void* buffer, uint32_t frames, uint32_t channels, Float32 scale) {
    if (!buffer) return;
    // Widened before multiplying, so a large product does not wrap at 32 bits.
    const uint64_t n = uint64_t(frames) * channels;
    auto* f = static_cast<Float32*>(buffer);
    auto* i = static_cast<int32_t*>(buffer);
    for (uint64_t k = 0; k < n; ++k) {
        Float32 v;
        // Source and result share the same four bytes, so the float is copied out before the
        // integer overwrites it.
        std::memcpy(&v, &f[k], sizeof v);
        i[k] = saturated(v * scale);
    }
}

// Combines only the channels both sides have, but steps each side by its own channel count. From 2
// channels to 4, frame 3 reads from sample 6 and writes from sample 12, and destination channels 2
// and 3 keep their contents.
template <class Op>
void mapChannels(const int32_t* source, uint32_t sourceChannels, int32_t* destination,
                 uint32_t destinationChannels, uint32_t frames, Op op) {
    if (!source || !destination) return;
    const uint32_t channels = sourceChannels < destinationChannels ? sourceChannels : destinationChannels;
    for (uint32_t f = 0; f < frames; ++f) {
        const int32_t* s = source + size_t(f) * sourceChannels;
        int32_t* d = destination + size_t(f) * destinationChannels;
        for (uint32_t c = 0; c < channels; ++c) d[c] = op(d[c], s[c]);
    }
}

}  // namespace

// --- retired blocks

void RetiredBlocks::add(void* block) {
    if (!block) return;
    std::lock_guard<std::mutex> g(m_lock);
    m_blocks.push_back(block);
}

void RetiredBlocks::freeAll() {
    // The list is swapped out under the lock and freed outside it, so add never waits for the
    // freeing. A block added after the swap stays until the next call.
    std::vector<void*> blocks;
    {
        std::lock_guard<std::mutex> g(m_lock);
        blocks.swap(m_blocks);
    }
    for (void* b : blocks) std::free(b);
}

size_t RetiredBlocks::count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_blocks.size();
}

// --- buffer

void AudioIOBuffer::init() {
    // Forgets the pointers without freeing them; a buffer that owns blocks has to go through term.
    mList.mNumberBuffers = 1;
    mList.mBuffers[0] = AudioBuffer{0, 0, nullptr};
    mHardwareData = nullptr;
    mHardwareSamples = 0;
    mBufferChannels = 0;
}

// With a list, the old memory remains readable until freeAll, so a thread still using it is not
// cut off. Null pointers are fine on both paths, since add skips them and free accepts them.
void AudioIOBuffer::term(RetiredBlocks* retired) {
    void* blocks[2] = {mList.mBuffers[0].mData, mHardwareData};
    for (void* b : blocks) {
        if (retired)
            retired->add(b);
        else
            std::free(b);
    }
    // Clears the pointers just handed over, so a second term cannot release them again.
    init();
}

bool AudioIOBuffer::create(uint32_t hardwareChannels, uint32_t clientChannels, uint32_t frames,
                           RetiredBlocks* retired) {
    KVIOTrace trace("AudioIOBuffer::create", this);
    trace.trace("nHWChannels / nSWChannels", int(hardwareChannels), int(clientChannels));
    // The blocks hold kMaxFrames frames, so the clamp keeps the recorded sizes within them.
    if (frames > kMaxFrames) frames = kMaxFrames;
    // With unchanged channel counts the blocks, and the samples in them, are kept.
    if (clientChannels != mList.mBuffers[0].mNumberChannels || hardwareChannels != mBufferChannels) {
        term(retired);
        // calloc: a buffer of zero channels is no memory, and fresh memory
        // holds silence.
        void* client = clientChannels ? std::calloc(size_t(clientChannels) * kMaxFrames, 4) : nullptr;
        void* hardware = hardwareChannels ? std::calloc(size_t(hardwareChannels) * kMaxFrames, 4) : nullptr;
        // If either allocation fails, both are given up. term has already reset the channel counts
        // to 0, so the buffer is left empty and a repeated call tries again.
        if ((clientChannels && !client) || (hardwareChannels && !hardware)) {
            std::free(client);
            std::free(hardware);
            return false;
        }
        mList.mBuffers[0].mNumberChannels = clientChannels;
        mList.mBuffers[0].mData = client;
        mHardwareData = static_cast<int32_t*>(hardware);
        mBufferChannels = hardwareChannels;
    }
    // This size is in bytes, the hardware one in samples: 256 frames of 2 channels are 2048 bytes
    // here but 512 samples there.
    mList.mBuffers[0].mDataByteSize = frames * clientChannels * 4;
    mHardwareSamples = frames * hardwareChannels;
    return true;
}

// --- converters

void convertIntToFloat(const int32_t* source, uint32_t sourceChannels, Float32* destination,
                       uint32_t destinationChannels, uint32_t frames) {
    if (!source || !destination) return;
    const uint32_t channels = sourceChannels < destinationChannels ? sourceChannels : destinationChannels;
    for (uint32_t f = 0; f < frames; ++f) {
        const int32_t* s = source + size_t(f) * sourceChannels;
        Float32* d = destination + size_t(f) * destinationChannels;
        // An input of 1073741760, half the scale, gives exactly 0.5.
        for (uint32_t c = 0; c < channels; ++c) d[c] = Float32(s[c]) / kInputScale;
    }
}

void audioMapChannelsSet(const int32_t* source, uint32_t sourceChannels, int32_t* destination,
                         uint32_t destinationChannels, uint32_t frames) {
    mapChannels(source, sourceChannels, destination, destinationChannels, frames,
                [](int32_t, int32_t s) { return s; });
}

void audioMapChannelsAdd(const int32_t* source, uint32_t sourceChannels, int32_t* destination,
                         uint32_t destinationChannels, uint32_t frames) {
    // Adding as unsigned makes an overflow wrap, where signed addition would be undefined. The sum
    // is not clamped: 2147483647 plus 1 gives -2147483648.
    mapChannels(source, sourceChannels, destination, destinationChannels, frames,
                [](int32_t d, int32_t s) { return int32_t(uint32_t(d) + uint32_t(s)); });
}

// Scales by 2^23, so 0.5 becomes 4194304 and the sample sits in the low 24 bits. Clamping happens
// at the 32-bit limits, not at 24 bits.
void audioConvertFloatToSInt32LowAligned(void* buffer, uint32_t frames, uint32_t channels) {
    convertInPlace(buffer, frames, channels, 8388608.0f);
}

// Scales by 2^31: -1.0 gives INT32_MIN exactly, while 1.0 is one too large and is clamped to
// INT32_MAX.
void audioConvertFloatToSInt32(void* buffer, uint32_t frames, uint32_t channels) {
    convertInPlace(buffer, frames, channels, 2147483648.0f);
}

void audioConvertSint32ToSInt32LowAligned(void* buffer, uint32_t frames, uint32_t channels) {
    if (!buffer) return;
    const uint64_t n = uint64_t(frames) * channels;
    auto* s = static_cast<int32_t*>(buffer);
    // Division rounds toward zero, unlike a right shift: -257 becomes -1, not -2, and -1 becomes
    // 0.
    for (uint64_t k = 0; k < n; ++k) s[k] /= 256;
}
