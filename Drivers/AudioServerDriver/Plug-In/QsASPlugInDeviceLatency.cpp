// Latencies, safety offsets and the write-ahead distance M of the Audio
// Server device, from fixed tables by device family and sample rate. They
// run under whatever lock their caller holds ("Device State" on the
// property and configuration paths); the IO path reads M under "Device IO".
#include "QsASPlugInDevice.h"

#include "QsASPlugInPlugIn.h"
#include "QsAudioServerDTrace.h"

#include <cmath>

namespace {

// The rates a table row names; anything else is kOther.
enum Rate { k32000, k44100, k48000, k88200, k96000, k176400, k192000, kOther, kRates };

// Only an exact match gets a column of its own: 44100 does, 22050 goes to kOther. The answer
// indexes the tables below, so a rate added to the enum needs a case here and a value in every
// row.
Rate rateIndex(uint32_t r) {
    switch (r) {
        case 32000:
            return k32000;
        case 44100:
            return k44100;
        case 48000:
            return k48000;
        case 88200:
            return k88200;
        case 96000:
            return k96000;
        case 176400:
            return k176400;
        case 192000:
            return k192000;
        default:
            return kOther;
    }
}

// What the tables need of the device.
struct Figures {
    int64_t r;  // the current rate, 44100 for 0
    int64_t E;  // the full-speed extra in frames
    Rate rate;
    bool zentrope, bulkInIsocOut, bulk, ztr192;

    // trunc(ms x r / 1000) in double precision.
    int64_t ms(double milliseconds) const { return int64_t(std::trunc(milliseconds * double(r) / 1000.0)); }
    // int(a r / b), rounded down.
    int64_t ratio(int64_t a, int64_t b) const { return a * r / b; }
};

// Starts from a general figure and lets each family test that holds replace it whole, since every
// switch has a default that assigns v. The order of the blocks is therefore the precedence: ztr192
// wins over bulk, bulk over bulkInIsocOut, and that over zentrope. At 48000 with E = 0, a device
// of no family gets trunc(268.8) = 268 frames.
int64_t inputLatency(const Figures& f) {
    int64_t v;
    switch (f.rate) {
        case k32000:
        case k44100:
            v = f.E + f.ms(4.8);
            break;
        default:
            v = f.E + f.ms(5.6);
    }
    if (f.zentrope) {
        switch (f.rate) {
            case k32000:
            case k44100:
            case k48000:
                v = f.E + f.ratio(3, 1000);
                break;
            default:
                v = f.E + f.ms(3.5);
        }
    }
    if (f.bulkInIsocOut) {
        switch (f.rate) {
            case k32000:
                v = f.E + f.ratio(3, 1000);
                break;
            case k44100:
                v = f.E + f.ms(0.1);
                break;
            case k48000:
                v = f.E + f.ms(0.8);
                break;
            case k88200:
                v = f.E + f.ms(0.6);
                break;
            case k96000:
                v = f.E + f.ms(0.1);
                break;
            default:
                v = f.E + f.ms(3.5);
        }
        // The deduction goes by the rate itself, so rates outside the table lose it too. It can
        // exceed the row: at 48000, 38 - 43 leaves E - 5, which is negative when E is below 5.
        if (f.r > 44100) v -= f.ratio(9, 10000);
    }
    if (f.bulk) {
        switch (f.rate) {
            case k32000:
                v = f.E + f.ratio(4, 1000);
                break;
            case k44100:
                // Each term is truncated before the subtraction: at 44100, 158.76 and 30.87 give
                // 158 - 30 = 128, plus E.
                v = f.E + f.ms(3.6) - f.ratio(7, 10000);
                break;
            case k48000:
                v = f.E + f.ratio(4, 1000) - f.ratio(10, 10000);
                break;
            case k88200:
                v = f.E + f.ms(3.6) - f.ratio(9, 10000);
                break;
            case k96000:
                v = f.E + f.ms(4.1) - f.ratio(14, 10000);
                break;
            default:
                v = f.E + f.ratio(4, 1000);
        }
    }
    if (f.ztr192) {
        switch (f.rate) {
            case k44100:
                v = f.E + f.ms(5.8);
                break;
            case k48000:
                v = f.E + f.ms(5.6);
                break;
            case k88200:
                v = f.E + f.ms(4.3);
                break;
            case k96000:
                v = f.E + f.ms(4.2);
                break;
            case k176400:
                v = f.E + f.ms(3.6);
                break;
            case k192000:
                v = f.E + f.ms(3.4);
                break;
            default:
                v = f.E + f.ratio(4, 1000) + f.ms(5.8);
        }
    }
    return v;
}

// Picks one row and one column and converts once to frames; E plays no part. The columns follow
// the Rate enum, so the first one is 32000, and it holds the same value as the last. At 48000 with
// no family, 4.5 ms gives 216 frames.
int64_t outputLatency(const Figures& f) {
    // Milliseconds by rate: 44100, 48000, 88200, 96000, 176400, 192000, other
    // (32000 counts as other).
    static constexpr double kEvery[kRates] = {32, 8.5, 4.5, 32, 32, 32, 32, 32};
    static constexpr double kZTR192[kRates] = {9, 8.8, 8.65, 8.5, 6.3, 8, 4.2, 9};
    static constexpr double kBulkInIsocOut[kRates] = {32.6, 9.2, 8.9, 9.9, 8.69, 32.6, 32.6, 32.6};
    static constexpr double kBulk[kRates] = {31,          30.66 - 21, 27.47 - 19, 13.48 - 9.96,
                                             11.64 - 8.6, 31,         31,         31};
    const double* row = kEvery;
    // The last test that holds decides, so here bulk outranks bulkInIsocOut and both outrank
    // ztr192, whereas in inputLatency ztr192 comes out on top.
    if (f.ztr192) row = kZTR192;
    if (f.bulkInIsocOut) row = kBulkInIsocOut;
    if (f.bulk) row = kBulk;
    return f.ms(row[f.rate]);
}

template <class Device>
Figures figuresOf(const Device& d, uint32_t rate, uint32_t extraMs) {
    Figures f{};
    // The 0 has to be replaced first, because E and the column are both worked out from f.r. The
    // extra arrives in milliseconds: 2 ms at 44100 is 88200 / 1000 = 88 frames.
    f.r = rate ? rate : 44100;
    f.E = int64_t(extraMs) * f.r / 1000;
    f.rate = rateIndex(uint32_t(f.r));
    f.zentrope = d.isZentropeCompatible();
    f.bulkInIsocOut = d.isKorvaneBulkInIsocOutDevice();
    f.bulk = d.isKorvaneBulkDevice();
    f.ztr192 = d.isZTR192Compatible();
    return f;
}

// Without the test a small negative would wrap in the cast: -5 would be reported as 4294967291
// frames.
UInt32 frames(int64_t v) {
    // A latency below zero (the bulk-in rows at high rates) reports none.
    return v < 0 ? 0 : UInt32(v);
}

}  // namespace

void QsASPlugInDevice::updateLatencies() {
    const Figures f = figuresOf(*this, m_cTrueChannels.iFrequency, mFullSpeedExtra);
    const UInt32 input = frames(inputLatency(f));
    const UInt32 output = frames(outputLatency(f));

    const int64_t B = getFrameSize();
    const int64_t k = f.bulk && f.r < 88200 ? 3 : 4;
    // B / 64 drops its remainder, so a frame size under 64 adds nothing to the milliseconds. With
    // B = 512, k = 4 and 48000, (4 + 8) x 48 + 1024 = 1600 frames. updateSafetyOffsets stores this
    // member too, by another rule, so whichever of the two runs last leaves its value.
    mWriteAheadFrames = UInt32((k + B / 64) * f.r / 1000 + 2 * B);

    // Both values are stored before the || below; folded into it, a changed input would skip
    // storing the output.
    const bool inputChanged = mInputLatency.set(input, false);
    const bool outputChanged = mOutputLatency.set(output, false);
    const bool changed = inputChanged || outputChanged;
    if (changed && mObjectID) {
        const AudioObjectPropertyAddress a = {kAudioDevicePropertyLatency, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
        QsASPlugInPlugIn::Host_PropertiesChanged(mObjectID, 1, &a);
    }
    if (QSAUDIOSERVER_LATENCYMONITOR_ENABLED())
        QSAUDIOSERVER_LATENCYMONITOR(uint64_t(input), uint64_t(output));
}

void QsASPlugInDevice::updateSafetyOffsets() {
    const Figures f = figuresOf(*this, m_cTrueChannels.iFrequency, mFullSpeedExtra);
    static constexpr int64_t kEveryInput[kRates] = {65, 80, 70, 140, 150, 241, 261, 100};
    // The table holds frames, not milliseconds: at 48000 the input offset is 70 + E.
    int64_t input = f.E + kEveryInput[f.rate];
    int64_t output = f.r / 1000;
    int64_t writeAhead = 500;
    if (f.bulkInIsocOut) {
        input = f.ratio(15, 10000);
        output = f.r / 1000;
        writeAhead = 500;
    }
    // Only the input offset changes here, as a fixed count without E; output and writeAhead keep
    // what was set above.
    if (f.bulk) {
        switch (f.rate) {
            case k32000:
                input = 70;
                break;
            case k44100:
            case k48000:
                input = 80;
                break;
            case k88200:
                input = 140;
                break;
            default:
                input = 160;
        }
    }
    if (f.ztr192) {
        // At 48000 this block gives 201 + 8 = 209 frames in, 48 out and a write-ahead of 360.
        input = f.ratio(420, 100000) + 8;
        output = f.rate == k32000 || f.rate == k44100 ? 20 : f.r / 1000;
        writeAhead = f.ratio(75, 10000);
    }
    mWriteAheadFrames = UInt32(writeAhead);
    bool changed = false;
    if (UInt32(input) != mInputSafetyOffset) {
        mInputSafetyOffset = UInt32(input);
        changed = true;
    }
    if (UInt32(output) != mOutputSafetyOffset) {
        mOutputSafetyOffset = UInt32(output);
        changed = true;
    }
    if (changed && mObjectID) {
        const AudioObjectPropertyAddress a = {kAudioDevicePropertySafetyOffset,
                                              kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
        QsASPlugInPlugIn::Host_PropertiesChanged(mObjectID, 1, &a);
    }
}

UInt32 QsASPlugInDevice::getLatency(bool input) const {
    return (input ? mInputLatency : mOutputLatency).getUInt32();
}

UInt32 QsASPlugInDevice::getSafetyOffset(bool input) const {
    return input ? mInputSafetyOffset : mOutputSafetyOffset;
}
