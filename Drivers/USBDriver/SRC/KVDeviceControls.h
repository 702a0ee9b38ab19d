// Building and applying a device's controls (XsDeviceControls): the USB
// Audio Class requests of the feature and selector units, the monitor and
// routing switches of other firms' devices, and the sync source. Every set
// these operations read is a kernel copy whose counts clampDeviceControls has
// bounded; none of them reads the driver block.
//
// Threads: the request thread of an audio connection or the configuration,
// under the service's user-dispatch lock. The USB requests block the caller.
#pragma once

#include <cstdint>

#include <XsDeviceControls.h>

class KVKernelDeviceTEMBRAORVEX;

// Bounds what user space may have written: iCount to 0..8, iChannels to -1..8.
void clampDeviceControls(XsDeviceControls& controls);

// Building (devices outside the WQ family, from the built-in table).
void usbInitDeviceControls(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t vid, uint16_t pid,
                           XsDeviceControls& controls);
void usbInitEndpoint(KVKernelDeviceTEMBRAORVEX& kernel, XsEndpoint& entry, const char* name, int channels,
                     uint16_t volumeUnit, uint16_t muteUnit, uint16_t interface);
void usbInitVolumes(KVKernelDeviceTEMBRAORVEX& kernel, XsEndpoint& entry);
void usbInitMute(KVKernelDeviceTEMBRAORVEX& kernel, XsEndpoint& entry);
void usbInitSelectorValue(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t unit, uint8_t& iSelector);

// Applying `edited` against the set the device has (`current`): the
// requests for the differences go out, and `edited` is corrected where user
// space may not change it. `modified`: the edit is to be adopted; `restart`:
// the device needs a new configuration.
void usbApplyDeviceControls(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t vid, uint16_t pid,
                            const XsDeviceControls& current, XsDeviceControls& edited, bool& modified,
                            bool& restart);
void usbApplyDeviceControlGroup(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t vid, uint16_t pid,
                                const XsControlGroup& old, XsControlGroup& edited, bool& modified,
                                bool& restart);
void usbApplyDeviceControlEndPoint(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t vid, uint16_t pid,
                                   const XsEndpoint& old, XsEndpoint& edited, bool& modified, bool& restart,
                                   bool force);
void usbApplyDeviceControlsSync(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t vid, uint16_t pid,
                                const XsSyncSources& old, XsSyncSources& edited, bool& modified,
                                bool& restart);
bool usbApplyValidateXeBitCombination(int kind, uint8_t value);
// The output switch of one other device (0x57D6:0x1030): reopens its output
// interface; reports neither a modification nor a restart.
void usbApplyInterfaceSelector(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t vid, uint16_t pid,
                               const XsDeviceControls& current, XsDeviceControls& edited, bool& modified,
                               bool& restart);
void usbSendMute(KVKernelDeviceTEMBRAORVEX& kernel, uint16_t unit, bool mute);

// Entry number 1..8 of a one-hot selector byte; 0 for any other byte.
int selectorEntryNumber(uint8_t iSelector);
