// Changes to the MIDI server's setup that drivers make.
#pragma once

#include <CoreMIDI/MIDIServices.h>

// The device joins the current setup (its sources and destinations become
// the setup's); a device already in it stays where it is.
OSStatus MIDISetupAddDevice(MIDIDeviceRef device);
OSStatus MIDISetupRemoveDevice(MIDIDeviceRef device);
