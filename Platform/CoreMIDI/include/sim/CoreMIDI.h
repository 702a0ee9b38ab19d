// The MIDI server's hooks into the CoreMIDI stand-in: its setup kept as a
// property list, the drivers it binds to the devices they own, the packets
// its drivers receive, the lock under which it hands a destination's refCons
// to a driver, and failures a test can inject. One setup for the machine
// (one MIDI server runs at a time).
#pragma once

#include <CoreMIDI/MIDIDriver.h>

#include <functional>
#include <string>
#include <vector>

namespace sim {

// Forgets every object, list, binding and injected failure.
void resetMIDISetup();

// The setup's devices with their entities, endpoints and properties and the
// name of the driver that owns each: a new property list, or null when the
// setup is empty.
CFPropertyListRef copyMIDISetup();
// Replaces the setup by one copied before (devices owned by the drivers bound
// under their names, the others ownerless until theirs is); null gives an
// empty setup. False, and an empty setup, when the list is not a setup.
// Bindings, the receive handler and injected failures stay.
bool restoreMIDISetup(CFPropertyListRef setup);

// The driver loaded as `name` (its factory, say) owns the setup's devices
// kept under that name and the devices it creates from now on; unbinding
// leaves them ownerless (and still named).
void bindMIDIDriver(MIDIDriverRef driver, const std::string& name);
void unbindMIDIDriver(MIDIDriverRef driver);
// A new empty device list for the server's calls into a driver.
MIDIDeviceListRef createMIDIDeviceList();
// The owner of a device (null when none is bound), and its driver name.
MIDIDriverRef midiDeviceOwner(MIDIDeviceRef device);
std::string midiDeviceDriverName(MIDIDeviceRef device);
// Every device, also those that were never added to the setup.
std::vector<MIDIDeviceRef> allMIDIDevices();
bool midiDeviceInSetup(MIDIDeviceRef device);

// Called by MIDIReceived, on the driver's thread, outside any lock of the
// setup; the list is valid during the call.
using MIDIReceiveHandler = std::function<void(MIDIEndpointRef source, const MIDIPacketList* list)>;
void setMIDIReceiveHandler(MIDIReceiveHandler handler);

// Runs `send` with the destination's refCons while holding the endpoint's
// lock, which MIDIEndpointSetRefCons takes too: a driver that unbinds a
// destination waits until a send to it has returned. kMIDIObjectNotFound /
// kMIDIWrongEndpointType for anything but a destination.
OSStatus sendWithRefCons(MIDIEndpointRef destination, const std::function<OSStatus(void*, void*)>& send);

// The next `count` MIDISetupAddDevice calls fail with `status` (0: none).
void failMIDISetupAddDevice(OSStatus status, int count = 1);

}  // namespace sim
