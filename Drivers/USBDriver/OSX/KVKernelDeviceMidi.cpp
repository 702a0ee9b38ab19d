// The service's part in the raw USB MIDI device's stop.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "KVKernelDeviceTEMBRAORVEX.h"
#include "MidiRB.h"

namespace {
constexpr unsigned kCancelWaitMs = 50;
}

void KVKernelDeviceTEMBRAORVEX::cancelMidiRB(MidiRB* rb) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::cancelMidiRB", rb);
    if (!rb) return;
    rb->setCancel(true);
    IOSleep(kCancelWaitMs);
    if (rb->isUsed())
        trace.trace("ERROR MidiRB is still used !!");
    else
        rb->setCancel(false);
}
