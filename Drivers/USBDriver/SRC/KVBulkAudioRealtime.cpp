// The bulk audio transport's real-time side: input blocks are decoded into
// the input ring as soon as they have landed (found by their sentinel words,
// before the transfer completes), output blocks are mixed and encoded ahead
// of the bus.
//
// Real-time thread only, with the input ring locked (the service functions
// of KVRealtimeService.cpp); nothing here allocates or waits.
#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>
#include <mach/mach_time.h>

#include "DriverData.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

constexpr int kIn = 0;
constexpr int kOut = 1;
constexpr uint32_t kGroupBlocks = 8;  // input blocks decoded before they go into the ring
constexpr int32_t kManyBlocks = 40;
constexpr uint32_t kUnderrunLogs = 2;
constexpr uint32_t kResetIntervalFrames = 5001;
constexpr uint32_t kResetUnderruns = 5000;

// True when transfer number a was queued before b (numbers wrap).
bool olderThan(uint32_t a, uint32_t b) {
    return int32_t(a - b) < 0;
}

}  // namespace

AudioBulkIRP* KVDevice::oldestBulkIRP(AudioBulkIRP* irps) {
    AudioBulkIRP* oldest = nullptr;
    uint32_t oldestNumber = 0;
    for (int i = 0; i < kBulkIRPs; ++i) {
        const uint32_t number = irps[i].useNumber();
        if (number && (!oldest || olderThan(number, oldestNumber))) {
            oldest = &irps[i];
            oldestNumber = number;
        }
    }
    return oldest;
}

void KVDevice::rtsProcessBulkIn(KVAudioRing* ring) {
    const DMA_DECODER decode = mDMADecoder;
    if (!ring || !decode || !mDMAAudioInBytes) return;
    const uint32_t perBlock = decode(nullptr);  // what one block yields
    int32_t* const buffer = reinterpret_cast<int32_t*>(mDMAAudioInBytes);
    constexpr uint32_t kBufferSamples = kDMAAudioInSize / sizeof(int32_t);
    const uint32_t channels = ring->channels();
    const uint32_t framesPerBlock = mBulkInFramesPerBlock;
    QS_LevelInfo& levels = mWQ.levelInfo();

    uint32_t samples = 0;  // decoded into the buffer, not yet in the ring
    uint32_t groupBlocks = 0;
    auto flush = [&] {
        SInt32 insert = __atomic_load_n(&mBulkIOGuard_CiticalPointDiff, __ATOMIC_ACQUIRE);
        while (insert > 0 && !__atomic_compare_exchange_n(&mBulkIOGuard_CiticalPointDiff, &insert, insert - 1,
                                                          false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        if (insert > 0 && samples >= channels) {
            IOLog("insert frame mBulkIOGuard_CiticalPointDiff:%d\n", int(insert - 1));
            ring->writeFrames(buffer, 1, 0);
        }
        // The frames the decoder made, counted in the ring's own channels.
        uint32_t frames = framesPerBlock * groupBlocks;
        if (channels && samples / channels < frames) frames = samples / channels;
        if (frames) ring->writeFrames(buffer, frames, 0);
        samples = 0;
        groupBlocks = 0;
    };

    // A read owed since a pass that could not queue it (the queue was busy).
    if (__atomic_load_n(&mBulkOwed[kIn], __ATOMIC_ACQUIRE) > 0) serveOwedTransfers(kIn, true);
    // At most every block once per pass; a block goes on to the next only
    // when it is finished.
    for (int round = 0; round < kBulkIRPs; ++round) {
        AudioBulkIRP* irp = oldestBulkIRP(mBulkInIRP);
        if (!irp) return;
        const uint32_t done = irp->mBlocksDone;
        // The flag first: a completed transfer's byte count is final.
        const bool completed = irp->completed();
        uint32_t landed = done;
        if (completed) {
            if (irp->completedBlocks() > landed) landed = irp->completedBlocks();
        } else {
            // The device fills blocks in order: the last block whose tail is
            // no longer the sentinels tells how far it has come.
            for (uint32_t i = AudioBulkIRP::kBlocks; i-- > done;)
                if (!irp->sentinelsIntact(i)) {
                    landed = i + 1;
                    break;
                }
        }
        if (landed > done) {
            DMA_CONV_DATA conversion{};
            for (uint32_t b = done; b < landed; ++b) {
                conversion.pSrc = irp->block(b);
                conversion.pDst = buffer + samples;
                if (samples + perBlock > kBufferSamples) break;
                const uint32_t made = decode(&conversion);
                int32_t* first = buffer + samples;
                if (mLevelProcessors.input && framesPerBlock) {
                    const uint32_t stride = made / framesPerBlock;
                    for (uint32_t f = 0; f < framesPerBlock; ++f)
                        mLevelProcessors.input(levels.mInputLevel, first + f * stride);
                }
                if (mInputPostProcessor) mInputPostProcessor(first, made);
                samples += made;
                if (++groupBlocks == kGroupBlocks) flush();
            }
            if (groupBlocks) flush();
            irp->mBlocksDone = landed;
            ring->writeTimestamp(mach_absolute_time());
        }
        const bool finished = landed == AudioBulkIRP::kBlocks || (completed && landed == irp->mBlocksDone);
        if (!finished) return;
        irp->release();
        // A read that found no free block at its completion goes out now.
        serveOwedTransfers(kIn, true);
    }
}

void KVDevice::rtsProcessBulkOut(KVAudioRing* ring) {
    const uint32_t framesPerBlock = mBulkOutFramesPerBlock;
    if (!framesPerBlock) return;
    QS_LevelInfo& levels = mWQ.levelInfo();
    if (__atomic_load_n(&mBulkOwed[kOut], __ATOMIC_ACQUIRE) > 0) serveOwedTransfers(kOut, true);
    for (int round = 0; round < kBulkIRPs; ++round) {
        AudioBulkIRP* irp = oldestBulkIRP(mBulkOutIRP);
        if (!irp) {
            IOLog("KVDevice::rtsProcessBulkOut() pAudioBulkIRP is NULL\n");
            return;
        }
        const uint32_t inPos = ring && ring->shared() ? ring->shared()->getFramePos() : 0;
        const uint32_t outPos = m_uOutputPosition;
        const int32_t lead = int32_t(mBulkWriteAheadFrames + inPos - outPos);
        if (lead < 0) return;
        const int32_t needed = int32_t((uint32_t(lead) + framesPerBlock - 1) / framesPerBlock);
        if (needed > kManyBlocks)
            IOLog("minBlocksToProcess:%d inpos:%d outpos%d diff:%d fwa:%d\n", int(needed), int(inPos),
                  int(outPos), int(inPos - outPos), int(mBulkWriteAheadFrames));

        int32_t count = needed;
        int minFrames = 0;
        if (bulkMinAvailableFrames(minFrames, outPos) > 0) {
            const int32_t available = minFrames / int32_t(framesPerBlock);
            if (available > needed) {
                count = available;
            } else if (available < needed) {
                if (m_uNumUnderrun < kUnderrunLogs)
                    IOLog(
                        "UNDERRUN iBlocksToProcess:%d > iAvailableBlocksFromClients:%d, delay:%d mRts:%d "
                        "m_uNumUnderrun=%d\n",
                        int(needed), int(available), int(lead), int(m_uCurrentBusFrame), int(m_uNumUnderrun));
                ++m_uNumUnderrun;
                const uint64_t interval = m_uCurrentBusFrame - mLastUnderrunResetFrame;
                if (interval >= kResetIntervalFrames && isKorvaneBulkDevice()) {
                    mLastUnderrunResetFrame = m_uCurrentBusFrame;
                    IOLog("RESET_ON_UNDER_DELAY, m_uNumUnderrun=%d\n", int(m_uNumUnderrun));
                    if (m_uNumUnderrun > kResetUnderruns) {
                        IOLog("Issueing Reset, framePos=%08x, interval=%d, num Underruns=%d\n",
                              unsigned(m_uCurrentBusFrame), int(interval), int(m_uNumUnderrun));
                        mbBulkResetRequested = 1;
                    }
                    m_uNumUnderrun = 0;
                }
            }
        }

        const uint32_t done = irp->mBlocksDone;
        int32_t n = count;
        if (n > int32_t(mBulkBlocksPerCycle)) n = int32_t(mBulkBlocksPerCycle);
        if (n > int32_t(AudioBulkIRP::kBlocks - done)) n = int32_t(AudioBulkIRP::kBlocks - done);
        // The mix buffer bounds a pass too.
        if (mBytesPerBulkFromClient && n > int32_t(kDmaOutBuferSize / mBytesPerBulkFromClient))
            n = int32_t(kDmaOutBuferSize / mBytesPerBulkFromClient);
        if (n <= 0) return;

        if (mDMAEncoder && mDmaOutBufer) {
            const uint32_t frames = uint32_t(n) * framesPerBlock;
            bulkMix(mDmaOutBufer, uint32_t(n) * mBytesPerBulkFromClient / 4, outPos, frames);
            const int32_t* source = mDmaOutBufer;
            const uint32_t sourceEnd = kDmaOutBuferSize / sizeof(int32_t);
            const uint32_t stride = mBytesPerBulkFromClient / 4 / framesPerBlock;
            DMA_CONV_DATA conversion{};
            conversion.pCarry = &mDMACarry;
            for (int32_t k = 0; k < n; ++k) {
                if (uint32_t(source - mDmaOutBufer) + mBytesPerBulkFromClient / 4 > sourceEnd) break;
                if (mLevelProcessors.output)
                    for (uint32_t f = 0; f < framesPerBlock; ++f)
                        mLevelProcessors.output(levels.mOutputLevel, source + f * stride);
                conversion.pSrc = source;
                conversion.pDst = irp->block(done + uint32_t(k));
                source += mDMAEncoder(&conversion) / 4;
            }
        }
        for (int32_t k = 0; k < n; ++k) mWQ.fillBulkBlockMidi(irp->block(done + uint32_t(k)));

        irp->mBlocksDone = done + uint32_t(n);
        m_uOutputPosition = outPos + uint32_t(n) * framesPerBlock;
        if (irp->mBlocksDone >= AudioBulkIRP::kBlocks) {
            irp->release();
            serveOwedTransfers(kOut, true);
        }
        if (needed <= n) return;
    }
}

uint32_t KVDevice::bulkMix(int32_t* dst, uint32_t samples, uint32_t outPos, uint32_t frames) {
    if (m_pDriverData) m_pDriverData->rtsBulkOutput(dst, samples, outPos, frames);
    return samples;
}

int KVDevice::bulkMinAvailableFrames(int& minFrames, uint32_t outPos) {
    int clients = 0;
    minFrames = 0;
    return m_pDriverData ? m_pDriverData->rtsGetMinAvailableFrames(minFrames, clients, outPos) : 0;
}
