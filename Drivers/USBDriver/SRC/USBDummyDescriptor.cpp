// Synthetic audio-streaming formats written into configuration 0.
#include "USBDummyDescriptor.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "KVConfigurationDescriptor.h"
#include "KVDevice.h"
#include "KVInterfaceDescriptor.h"
#include "USBSyntheticFormats.h"

namespace USB {

namespace {

bool hasRates(const SyntheticFormat& step, bool highSpeed) {
    // A list whose first rate is 0 means that the format does not exist at this speed.
    return step.rates[highSpeed ? kHighSpeed : kFullSpeed][0] != 0;
}

void writeFormat(KVInterfaceDescriptorSpecificAS* as, int32_t channels, uint8_t bits, const uint32_t* rates) {
    as->genInit(uint8_t(channels), bits);
    // The list ends at the first 0 or after kSyntheticMaxRates entries, so 44100, 48000, 0 adds
    // two rates.
    for (int r = 0; r < kSyntheticMaxRates && rates[r]; ++r) as->genAddSR(rates[r]);
}

}  // namespace

// Works in three stages: the full-speed channel cut, the table lookup, then the row's steps in
// list order. With no row or no configuration 0, no descriptor is edited.
void buildDummyDescriptor(const VIDPID& device, KVSimpleArray& configurations, bool highSpeed,
                          DeviceSpecificData& specific) {
    KVIOTrace trace("USB::buildDummyDescriptor", int(highSpeed));
    if (!highSpeed) {
        // Done before the lookup, so the cut is stored even for a device with no row. A reported
        // 10 becomes 2, and a repeated call changes nothing more.
        if (specific.mReadNumInputs > 2) specific.mReadNumInputs = 2;
        if (specific.mReadNumOutputs > 2) specific.mReadNumOutputs = 2;
    }
    trace.trace("READ IN/OUT", specific.mReadNumInputs, specific.mReadNumOutputs);

    const SyntheticRow* row = syntheticRowFor(device.mVendorID, device.mProductID, device.mRelease);
    if (!row) return;
    if (row->log) IOLog("USB: %s\n", row->log);
    // The cast isn't checked, so position 0 must hold a configuration descriptor or be null.
    auto* config = static_cast<KVConfigurationDescriptor*>(configurations.atPos(0));
    if (!config) return;

    const int speed = highSpeed ? kHighSpeed : kFullSpeed;
    for (uint8_t s = 0; s < row->stepCount; ++s) {
        const SyntheticFormat& step = row->steps[s];
        KVInterfaceDescriptor* interface = config->getInterface(step.interface);
        if (!interface) {
            if (step.optional) continue;
            // Ending here keeps the edits of earlier steps; nothing is rolled back.
            return;
        }
        // Clear and FurtherFormat leave the interface itself alone, so FurtherFormat relies on an
        // earlier Format step for the same interface.
        if (step.step == SyntheticStep::Format || step.step == SyntheticStep::MakeStreaming) {
            interface->makeAudioStreaming();
            if (row->logFound) IOLog("USB: ..found interface %d\n", int(step.interface));
        }
        KVInterfaceDescriptor* alternate = interface->getAlternateSetting(step.alternate);
        if (!alternate) {
            if (step.optional) continue;
            return;
        }
        switch (step.step) {
            case SyntheticStep::Clear:
                alternate->clear();
                break;
            case SyntheticStep::MakeStreaming:
                alternate->makeAudioStreaming();
                break;
            case SyntheticStep::Format:
            case SyntheticStep::FurtherFormat: {
                // Skips this step only: the further formats of kBulkD064 have no full-speed rates,
                // yet its input step must still run.
                if (!hasRates(step, highSpeed)) break;
                if (row->logFound)
                    IOLog("USB: ..found alternate %d/%d\n", int(step.interface), int(step.alternate));
                alternate->makeAudioStreaming();
                // Format takes the alternate's first format and FurtherFormat adds another, so the
                // Format step has to come first in a list.
                KVInterfaceDescriptorSpecificAS* as =
                    step.step == SyntheticStep::Format ? alternate->getOrCreateAS() : alternate->createAS();
                if (!as) return;
                const int32_t channels = syntheticChannels(*row, step, highSpeed, specific.mReadNumInputs,
                                                           specific.mReadNumOutputs);
                writeFormat(as, channels, step.bits, step.rates[speed]);
                break;
            }
        }
    }
}

}  // namespace USB
