// The isochronous transport's data: input decoded from a completed read into
// the device's input ring, and output slots filled in place in writes that
// are already queued. Neither allocates or waits: the blocks, their buffers
// and the decode buffer exist before the stream starts.
#include <IOKit/IOLib.h>

#include <cstring>

#include "DriverData.h"
#include "KVDevice.h"

namespace {

constexpr uint32_t kDecodeSamples = IsocData::kDecodeBufferSize / sizeof(int32_t);
constexpr int32_t kMicroFramesPerSlot = 8;  // one millisecond
constexpr int32_t kSlotLead = 3;            // a slot is due once its frame is within 3 of the current one
constexpr uint32_t kSlotsAhead = 5;         // slots filled ahead per pass while the clients have the data

// Decodes entry i of `rb` at `dst` (room for `room` samples): the samples written.
uint32_t decodeEntry(PCM_FORMAT_CONVERTER_USB_TO_HOST decode, const KVIsocRB& rb, int32_t i, int32_t* dst,
                     uint32_t room) {
    const uint32_t bytes = rb.entryBytes(i);
    // No coder makes more than one sample of two bytes.
    if (bytes / 2 > room) return 0;
    const USB_DEC_DATA data{dst, rb.entryData(i), bytes};
    const uint32_t samples = decode(&data);
    return samples < room ? samples : room;
}

// The frames the input ring takes: when that is more than the device sent
// (an out-of-range count replaced by the nominal one), the frames it did not
// send are silence, not what the buffer held before.
uint32_t framesToWrite(int32_t* samples, uint32_t decodedFrames, uint32_t frames, uint32_t channels) {
    const uint32_t most = kDecodeSamples / channels;
    if (frames > most) frames = most;
    if (frames > decodedFrames)
        std::memset(samples + decodedFrames * channels, 0,
                    size_t(frames - decodedFrames) * channels * sizeof(int32_t));
    return frames;
}

}  // namespace

void KVDevice::rtsProcessIsocIn(KVAudioRing& ring, KVIsocRB* rb) {
    // A block whose processing was given up (its ring ended) is not decoded.
    if (rb->processed()) return;
    uint32_t channels = ring.channels();
    if (!channels) channels = 2;
    auto* samples = reinterpret_cast<int32_t*>(mIsocIn.mpUSBFrameInDataBuffer);
    const PCM_FORMAT_CONVERTER_USB_TO_HOST decode = mIsocIn.mDecoder;
    uint32_t written = 0;
    if (samples && decode) {
        if (rb->mbMicroFrames) {
            for (int32_t group = 0; group + kMicroFramesPerSlot <= rb->mNumEntries;
                 group += kMicroFramesPerSlot) {
                uint32_t decoded = 0;
                for (int32_t i = group; i < group + kMicroFramesPerSlot; ++i)
                    decoded += decodeEntry(decode, *rb, i, samples + decoded, kDecodeSamples - decoded);
                const uint32_t decodedFrames = decoded / channels;
                uint32_t frames =
                    mFramePatternObserver.onRtsFrameMicroFrames(decodedFrames, mIsocIn.mErrorCounter);
                frames = framesToWrite(samples, decodedFrames, frames, channels);
                if (mLevelProcessors.input)
                    for (uint32_t f = 0; f < frames; ++f)
                        mLevelProcessors.input(mWQ.levelInfo().mInputLevel, samples + size_t(f) * channels);
                if (mInputPostProcessor) mInputPostProcessor(samples, frames);
                ring.writeFrames(samples, frames, 0);
                written += frames;
            }
        } else {
            for (int32_t i = 0; i < rb->mNumEntries; ++i) {
                const uint32_t decodedFrames =
                    decodeEntry(decode, *rb, i, samples, kDecodeSamples) / channels;
                uint32_t frames = mFramePatternObserver.onRtsFrame(decodedFrames, mIsocIn.mErrorCounter);
                frames = framesToWrite(samples, decodedFrames, frames, channels);
                ring.writeFrames(samples, frames, 0);
                written += frames;
            }
        }
        // The block's time is that of its last entry; an entry the bus never
        // served has none, and no stamp is better than one at time 0.
        const uint64_t stamp = rb->mFrames[rb->mNumEntries - 1].frTimeStamp;
        if (stamp) {
            ring.writeTimestamp(stamp);
            ring.AddTimeStamp(stamp, written, true);
        }
    }
    rb->endProcessing();
}

void KVDevice::rtsProcessIsocOut(KVAudioRing& ring) {
    uint32_t filled = 0;
    for (;;) {
        KVIsocRB* rb = mIsocOut.getEarliestUnprocessed();
        if (!rb) return;
        int available = 0;
        int clients = 0;
        if (m_pDriverData) m_pDriverData->rtsGetMinAvailableFrames(available, clients, m_uOutputPosition);
        // A slot is one frame, or the 8 microframes of one millisecond.
        const int32_t perSlot = rb->mbMicroFrames ? kMicroFramesPerSlot : 1;
        // Frames by their distance: the lead is small whatever the frame numbers.
        const int64_t ahead = int64_t(m_uCurrentBusFrame + kSlotLead -
                                      (rb->mFirstFrame + uint64_t(rb->mProcessedIndex / perSlot)));
        int32_t lead = ahead > INT32_MAX ? INT32_MAX : ahead < INT32_MIN ? INT32_MIN : int32_t(ahead);
        bool done = false;
        while (!done && (filled < kSlotsAhead || lead > 0)) {
            const int32_t first = rb->mProcessedIndex;
            const int32_t end = first + perSlot < rb->mNumEntries ? first + perSlot : rb->mNumEntries;
            uint32_t bytes = 0;
            for (int32_t i = first; i < end; ++i) bytes += rb->mFrames[i].frReqCount;
            uint32_t frames = 0;
            if (rb->mOutBytesPerFrame)
                frames = bytes / rb->mOutBytesPerFrame;
            else
                IOLog("KVDevice::rtsProcessIsocOut numSamples is 0\n");
            // Not due yet, and the clients are not that far: later.
            if (lead <= 0 && int64_t(frames) > int64_t(available)) break;
            if (m_pDriverData && clients > 0) {
                m_pDriverData->rtsIsocOutput(rb->mpBytes + rb->mFrameInfo[first].mOffset, bytes,
                                             m_uOutputPosition, frames);
                if (mbSyncToOutput && m_pDriverData->countClients() > 0) ring.writeFrames(nullptr, frames, 0);
                available -= int(frames);
            }
            m_uOutputPosition += frames;
            rb->mProcessedIndex = end;
            if (end >= rb->mNumEntries) {
                done = true;
                rb->endProcessing();  // may free the block: not touched again
            }
            ++filled;
            --lead;
        }
        if (filled == 0 || filled >= kSlotsAhead) return;
        if (!done) return;
    }
}
