// The device object's MIDI objects: the raw USB MIDI object made at start,
// and the steps stream control takes for both MIDI transports.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "KVDevice.h"
#include "USBMidiDevice.h"

bool KVDevice::createMidiDevice() {
    mpMidiDevice = new USBMidiDevice(m_cKernelDevice);
    if (!mpMidiDevice) return false;
    return mpMidiDevice->init(mbIsUSB2Device != 0, *this);
}

void KVDevice::terminateMidiDevice() {
    if (!mpMidiDevice) return;
    IOLog("Terminate mpMidiDevice\n");
    mpMidiDevice->term();
    mpMidiDevice->release();
    mpMidiDevice = nullptr;
}

void KVDevice::onStreamingStarted() {
    KVIOTrace trace("KVDevice::onStreamingStarted()", this);
    if (mpMidiDevice) mpMidiDevice->start();
    mWQ.streamingStarted();
}

void KVDevice::onStreamingStopped() {
    IOLog("USB: %s\n", "void KVDevice::onStreamingStopped()");
    if (mpMidiDevice) mpMidiDevice->stop();
    mWQ.streamingStopped();
}
