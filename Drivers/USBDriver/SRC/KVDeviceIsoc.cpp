// The device object's isochronous request rings and frame pattern: what the
// stream start and the service's terminate ask of them.
#include <IOKit/IOLib.h>

#include "KVDevice.h"
#include "USBMidiDevice.h"

void KVDevice::initFramePattern() {
    const QsChannelSettings& s = *getCurrentSettings();
    mFramePatternObserver.init(s.iFrequency, uint32_t(KVAudio__bytesFromBits(int(s.iInResolution))),
                               s.iInChannels, uint32_t(KVAudio__bytesFromBits(int(s.iOutResolution))),
                               s.iOutChannels, mbIsUSB2Device != 0, getVIDPID());
}

void KVDevice::terminateIsocRqBs() {
    IOLog("USB: %s\n", "xxxxxxxxx\nKVDevice::terminateIsocRBs()\nxxxxxxxxxxxxxx");
    mIsocIn.term();
    mIsocOut.term();
    mIsocOutKeepAlive.term();
    if (mpMidiDevice) mpMidiDevice->terminateRBs();
}
