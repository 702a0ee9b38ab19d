// The property handlers of the devices and streams. Until the handlers are
// written, a call that names a device goes through KVHALPending (journal and
// a result set beforehand, 'who?' by default), in the frame every handler
// keeps: the device found with a reference, or 0xE00002C0.
#include "KVAsioDriver.h"
#include "KVHALPending.h"
#include "KVOSXDevice.h"

namespace {

constexpr OSStatus kNoDevice = OSStatus(0xE00002C0);

OSStatus pending(KVHALPending::Op op, KVOSXDevice* device, AudioDeviceID deviceID, UInt32 channel,
                 bool isInput, AudioDevicePropertyID selector) {
    const OSStatus r = OSStatus(KVHALPending::call({op, device, deviceID, channel, isInput, selector}));
    device->decReferences();
    return r;
}

}  // namespace

OSStatus KVAsioDriver::onDeviceGetPropertyInfo(AudioDeviceID deviceID, UInt32 channel, bool isInput,
                                               AudioDevicePropertyID selector, UInt32* outSize,
                                               Boolean* outWritable) {
    KVOSXDevice* device = getDeviceAndRetain(deviceID);
    if (!device) return kNoDevice;
    if (outSize) *outSize = 0;
    if (outWritable) *outWritable = false;
    return pending(KVHALPending::Op::GetPropertyInfo, device, deviceID, channel, isInput, selector);
}

OSStatus KVAsioDriver::onDeviceGetProperty(AudioDeviceID deviceID, UInt32 channel, bool isInput,
                                           AudioDevicePropertyID selector, UInt32*, void*) {
    KVOSXDevice* device = getDeviceAndRetain(deviceID);
    if (!device) return kNoDevice;
    return pending(KVHALPending::Op::GetProperty, device, deviceID, channel, isInput, selector);
}

OSStatus KVAsioDriver::onDeviceSetProperty(AudioDeviceID deviceID, const AudioTimeStamp*, UInt32 channel,
                                           bool isInput, AudioDevicePropertyID selector, UInt32,
                                           const void*) {
    KVOSXDevice* device = getDeviceAndRetain(deviceID);
    if (!device) return kNoDevice;
    return pending(KVHALPending::Op::SetProperty, device, deviceID, channel, isInput, selector);
}
