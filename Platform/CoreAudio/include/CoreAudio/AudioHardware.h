// The process-wide side of the audio hardware layer that the HAL plug-ins
// call: listeners on the hardware's own properties (default devices).
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

// Hardware properties
enum : UInt32 {
    kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,         // 'dIn '
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,        // 'dOut'
    kAudioHardwarePropertyDefaultSystemOutputDevice = 0x734F7574,  // 'sOut'
};

typedef OSStatus (*AudioHardwarePropertyListenerProc)(AudioHardwarePropertyID propertyID, void* clientData);

// The listener is called (on a thread of the layer) when the property
// changes. Removing takes every registration of that proc for the property.
OSStatus AudioHardwareAddPropertyListener(AudioHardwarePropertyID propertyID,
                                          AudioHardwarePropertyListenerProc listener, void* clientData);
OSStatus AudioHardwareRemovePropertyListener(AudioHardwarePropertyID propertyID,
                                             AudioHardwarePropertyListenerProc listener);
