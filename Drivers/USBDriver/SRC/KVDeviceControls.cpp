/*
 * Translates between a device-control record and USB control transfers, in both directions.
 * Building looks the device up in a built-in table, copies the units of each group into the record
 * and reads volumes, mutes and selectors from the device. Applying compares an edited record with
 * the current one, puts back the fields that describe the hardware, then handles the monitor
 * switch, the routing switch, the three groups and the sync source in that order. The steps only
 * add to the modified and restart flags, from which the caller decides whether to adopt the record
 * or configure again. One separate path sends no control values and instead closes the output pipe
 * and reopens it on another interface.
 */
#include "KVDeviceControls.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>

#include "DriverData.h"
#include "KVDevice.h"
#include "KVDeviceFamily.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "PCMConverters.h"

namespace {

using Service = KVKernelDeviceTEMBRAORVEX;

// USB Audio Class requests of the feature and selector units.
constexpr uint8_t kSetCur = 0x01;
// The read codes carry the device-to-host bit: 0x81 is kSetCur with 0x80 added.
constexpr uint8_t kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83;
// The value of a feature unit request holds the control in its high byte and the channel in its
// low byte, with channel 0 as master. So 0x0201 is volume on channel 1, and adding i to it
// addresses the channels after that.
constexpr uint16_t kMuteControl = 0x0100;
constexpr uint16_t kVolumeMaster = 0x0200;
constexpr uint16_t kVolumeChannel1 = 0x0201;
constexpr int kRetries = 5;

// The monitor and routing switches' vendor request.
constexpr uint8_t kVendorSwitch = 0x01;
constexpr uint8_t kVendorSwitchRead = 0x81;

// The array is taken by reference, so its length comes from its type and no end row is needed,
// unlike kControlTable.
template <size_t N>
bool listed(const KVDeviceRow (&rows)[N], const VIDPID& id) {
    for (const KVDeviceRow& row : rows)
        if (row.matches(id)) return true;
    return false;
}

// Devices whose new input selection or sync source needs a new configuration.
constexpr KVDeviceRow kRestartRows[] = {{0x52E7, kAnyRelease, {0x1000, 0x3000}}};
// The one device with a routing switch.
constexpr KVDeviceRow kRoutingRows[] = {{0x4B95, kAnyRelease, {0x6000}}};

// Monitor switches of other firms' devices.
enum class Monitor : uint8_t { FeatureMute, VendorIndex3, Lofgrin, Nibble };
// sendMonitorRequest goes on after a match, so a device entered twice here would be sent both
// requests.
struct MonitorRow {
    KVDeviceRow device;
    Monitor kind;
};
constexpr MonitorRow kMonitorRows[] = {
    {{0x6A1C, kAnyRelease, {0x1004}}, Monitor::FeatureMute},
    {{0x6F1D, kAnyRelease, {0x0014}}, Monitor::VendorIndex3},
    {{0x4B95, kAnyRelease, {0x6000}}, Monitor::Lofgrin},
    {{0x47B9, kAnyRelease, {0x4040}}, Monitor::Nibble},
};

// ---- the built-in table of other firms' devices

struct ControlEntryRow {
    const char* name;
    // -1 is a single master control, 0 is none, and a positive number is that many channels
    // counted from 1.
    int8_t channels;
    // Unit 0 means the entry has no such control; usbInitEndpoint derives bHasVolume and bHasMute
    // from that.
    uint16_t volumeUnit;
    uint16_t muteUnit;
    uint16_t interface;
};
struct ControlGroupRow {
    // Kind 0 is a group where the selector picks one entry; kind 1 is a group whose entries are
    // all applied side by side.
    int32_t kind;
    uint16_t selectorUnit;
    uint8_t count;
    ControlEntryRow entries[kXsMaxEndpoints];
};
struct ControlTableRow {
    KVDeviceRow device;  // vendor 0 ends the table
    ControlGroupRow out, in, monitor;
    int32_t canMonitor, monitorKind;
    uint8_t monitorValue;
    int32_t syncBitKind;
    uint8_t syncValue;
    // Unused places may stay null, since copyName turns null into an empty name.
    const char* syncNames[kXsMaxSyncSources];
};

// The rows of other firms' devices are not known here, and the product (a
// WQ device, never probed) has none: the table holds only its end.
constexpr ControlTableRow kControlTable[] = {
    {{0, kAnyRelease, {0}}, {}, {}, {}, 0, 0, 0, 0, 0, {}},
};

// The result points into static data, so it stays valid and is not to be freed. Null is an
// ordinary answer, on which usbInitDeviceControls leaves a cleared record.
const ControlTableRow* controlRowFor(const VIDPID& id) {
    for (const ControlTableRow& row : kControlTable) {
        // The end test comes before the match, so the end row is never compared with a device.
        if (row.device.vendor == 0) break;
        if (row.device.matches(id)) return &row;
    }
    return nullptr;
}

// Cuts the name so that a terminator always fits, and zeroes the whole rest of the array so that
// no older bytes travel along when the record is copied. In an array of 4, "Line" would be kept as
// "Lin".
void copyName(char (&to)[kXsNameSize], const char* from) {
    size_t i = 0;
    for (; from && from[i] && i + 1 < sizeof to; ++i) to[i] = from[i];
    std::memset(to + i, 0, sizeof to - i);
}

// The unit is sent as the request's index, which holds the unit number in the high byte and the
// interface number in the low one: 0x0600 is unit 6 on interface 0. The status is returned because
// the callers store a reading only on success.
IOReturn classIn(Service& kernel, uint8_t request, uint16_t value, uint16_t unit, void* data, uint32_t size) {
    uint32_t length = size;
    return kernel.deviceRequest(Service::kDeviceToHost, Service::kClass, Service::kInterface, request, value,
                                unit, data, length, false, kRetries);
}

IOReturn classOut(Service& kernel, uint8_t request, uint16_t value, uint16_t unit, void* data,
                  uint32_t size) {
    uint32_t length = size;
    return kernel.deviceRequest(Service::kHostToDevice, Service::kClass, Service::kInterface, request, value,
                                unit, data, length, false, kRetries);
}

// The index chooses the switch and the one data byte carries its state, while the value field
// stays 0.
IOReturn vendorOut(Service& kernel, uint16_t index, uint8_t byte) {
    uint32_t length = 1;
    return kernel.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kInterface, kVendorSwitch,
                                0, index, &byte, length, false, kRetries);
}

// Volumes are signed 16-bit numbers in steps of 1/256 dB, sent low byte first. -6 dB is -1536, or
// 0xFA00, and goes out as 00 FA. The status is dropped, so a refused volume does not stop the rest
// of an apply.
void setVolume(Service& kernel, uint16_t unit, uint16_t control, int16_t value) {
    uint8_t bytes[2] = {uint8_t(uint16_t(value)), uint8_t(uint16_t(value) >> 8)};
    classOut(kernel, kSetCur, control, unit, bytes, sizeof bytes);
}

void sendMonitorRequest(Service& kernel, const VIDPID& id, const XsDeviceControls& edited) {
    const bool on = edited.iMonitorValue != 0;
    for (const MonitorRow& row : kMonitorRows) {
        if (!row.device.matches(id)) continue;
        IOReturn status = kIOReturnSuccess;
        switch (row.kind) {
            case Monitor::FeatureMute: {
                // The switch is a mute, so its sense is reversed: monitoring on sends 0.
                uint8_t mute = on ? 0 : 1;
                status = classOut(kernel, kSetCur, kMuteControl, 0x0600, &mute, 1);
                break;
            }
            case Monitor::VendorIndex3:
                status = vendorOut(kernel, 3, on ? 1 : 0);
                break;
            case Monitor::Lofgrin:
                IOLog("USB: %s\n", "---------MONITOR LOFGRINDIGITAL MODIFIED");
                // On and off are two different indexes here, not two values of one: on sends 1 to
                // index 3, off sends 0 to index 1.
                status = on ? vendorOut(kernel, 3, 1) : vendorOut(kernel, 1, 0);
                if (status == kIOReturnSuccess)
                    IOLog("USB: %s %d\n", "---------MONITOR SET TO", int(edited.iMonitorValue));
                else
                    IOLog("USB: %s\n", "---------MONITOR SETTING FAILED");
                // This case has logged its own outcome, so it skips the shared status check after
                // the switch.
                continue;
            case Monitor::Nibble: {
                // Only the upper four bits belong to the monitor. Values without a case of their
                // own, 0 included, get 0xC0.
                uint8_t high;
                switch (edited.iMonitorValue) {
                    case 0x01:
                        high = 0x40;
                        break;
                    case 0x22:
                        high = 0x80;
                        break;
                    case 0x0C:
                        high = 0x00;
                        break;
                    default:
                        high = 0xC0;
                        break;
                }
                // Read, change, write: the lower four bits are read at index 0x30 and sent back
                // unchanged at index 0x20. With 0x35 read and a monitor value of 0x22, the byte
                // sent is 0x05 | 0x80 = 0x85.
                uint8_t current = 0;
                uint32_t length = 1;
                kernel.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kInterface,
                                     kVendorSwitchRead, 0, 0x30, &current, length, false, kRetries);
                status = vendorOut(kernel, 0x20, uint8_t((current & 0x0F) | high));
                break;
            }
        }
        if (status != kIOReturnSuccess)
            IOLog("USB: %s\n", on ? "---------MONITOR ON------------" : "---------MONITOR OFF------------");
    }
}

// Built like the Lofgrin monitor switch but on its own indexes: on sends 1 to index 4, off sends 0
// to index 2.
void sendRoutingRequest(Service& kernel, int32_t routing) {
    IOLog("USB: %s\n", "---------Routing LOFGRINDIGITAL MODIFIED");
    const IOReturn status = routing ? vendorOut(kernel, 4, 1) : vendorOut(kernel, 2, 0);
    if (status == kIOReturnSuccess)
        IOLog("USB: %s %d\n", "---------ROUTING SET TO", int(routing));
    else
        IOLog("USB: %s\n", "---------ROUTING SETTING FAILED");
}

void fillGroup(Service& kernel, XsControlGroup& group, const ControlGroupRow& row) {
    group.iKind = row.kind;
    group.uSelectorUnit = row.selectorUnit;
    // The count is bounded by the size of aEndpoints, as the loop below indexes with it.
    group.iCount = row.count <= kXsMaxEndpoints ? row.count : kXsMaxEndpoints;
    for (int i = 0; i < group.iCount; ++i) {
        const ControlEntryRow& e = row.entries[i];
        usbInitEndpoint(kernel, group.aEndpoints[i], e.name, e.channels, e.volumeUnit, e.muteUnit,
                        e.interface);
    }
    // Without a selector to read, iSelector keeps the 0 that usbInitDeviceControls cleared it to.
    if (group.iKind == 0 && group.uSelectorUnit)
        usbInitSelectorValue(kernel, group.uSelectorUnit, group.iSelector);
}

void clampGroup(XsControlGroup& group) {
    if (group.iCount < 0) group.iCount = 0;
    if (group.iCount > kXsMaxEndpoints) group.iCount = kXsMaxEndpoints;
    // Every place is bounded, not just the first iCount, because a selector bit can pick an entry
    // beyond the count when a group is applied.
    for (XsEndpoint& e : group.aEndpoints) {
        if (e.iChannels < -1) e.iChannels = -1;
        if (e.iChannels > kXsMaxChannels) e.iChannels = kXsMaxChannels;
    }
}

}  // namespace

// Compares the whole byte with each single bit, so 0x04 gives 3 while 0x06, with two bits set,
// gives 0 like an empty byte. usbInitSelectorValue does the reverse conversion.
int selectorEntryNumber(uint8_t iSelector) {
    for (int n = 1; n <= kXsMaxEndpoints; ++n)
        if (iSelector == uint8_t(1u << (n - 1))) return n;
    return 0;
}

// Bounds only what is used as a loop limit. Selectors, volumes and unit numbers pass through
// unchanged.
void clampDeviceControls(XsDeviceControls& controls) {
    clampGroup(controls.cOut);
    clampGroup(controls.cIn);
    clampGroup(controls.cMonitor);
}

// ---- building

void usbInitVolumes(Service& kernel, XsEndpoint& entry) {
    int controls;
    uint16_t first;
    // The channel count decides both how many controls are read and where they start. -1 reads
    // just 0x0200; 2 reads 0x0201 and 0x0202 into aVolumes[0] and aVolumes[1]; 0 reads nothing.
    if (entry.iChannels == -1) {
        controls = 1;
        first = kVolumeMaster;
    } else if (entry.iChannels > 0) {
        controls = entry.iChannels <= kXsMaxChannels ? entry.iChannels : kXsMaxChannels;
        first = kVolumeChannel1;
    } else {
        return;
    }
    struct Read {
        uint8_t request;
        int slot;
        const char* name;
    };
    const Read reads[] = {{kGetCur, kXsVolumeCur, "Volume Cur"},
                          {kGetMin, kXsVolumeMin, "Volume Min"},
                          {kGetMax, kXsVolumeMax, "Volume max"}};
    for (int i = 0; i < controls; ++i) {
        for (const Read& r : reads) {
            // A fresh buffer for each read keeps one answer from leaking into the next. If a read
            // fails, its slot keeps the value it had, which is 0 in a newly cleared record.
            uint8_t bytes[2] = {};
            if (classIn(kernel, r.request, uint16_t(first + i), entry.uVolumeUnit, bytes, sizeof bytes) ==
                kIOReturnSuccess)
                entry.aVolumes[i][r.slot] = int16_t(uint16_t(bytes[0] | bytes[1] << 8));
            IOLog("USB: %s %d\n", r.name, int(entry.aVolumes[i][r.slot]));
        }
    }
}

// One master mute is read, however many channels the entry has. On failure bMute stays as it was.
void usbInitMute(Service& kernel, XsEndpoint& entry) {
    if (entry.iChannels == 0) return;
    uint8_t mute = 0;
    if (classIn(kernel, kGetCur, kMuteControl, entry.uMuteUnit, &mute, 1) == kIOReturnSuccess)
        entry.bMute = mute;
    IOLog("USB: %s %d\n", "Mute is", int(entry.bMute));
}

// The device counts entries from 1, while the record keeps one bit per entry: 3 becomes 0x04. A
// failed read or a number outside 1 to kXsMaxEndpoints becomes 0, meaning no entry chosen.
void usbInitSelectorValue(Service& kernel, uint16_t unit, uint8_t& iSelector) {
    uint8_t number = 0;
    const IOReturn status = classIn(kernel, kGetCur, 0, unit, &number, 1);
    iSelector = status == kIOReturnSuccess && number >= 1 && number <= kXsMaxEndpoints
                    ? uint8_t(1u << (number - 1))
                    : 0;
}

void usbInitEndpoint(Service& kernel, XsEndpoint& entry, const char* name, int channels, uint16_t volumeUnit,
                     uint16_t muteUnit, uint16_t interface) {
    copyName(entry.szName, name);
    // The channel count and the units must be stored before the reads below, since usbInitVolumes
    // and usbInitMute take them from the entry.
    entry.iChannels = int16_t(channels < -1 ? -1 : channels > kXsMaxChannels ? kXsMaxChannels : channels);
    entry.uVolumeUnit = volumeUnit;
    entry.uMuteUnit = muteUnit;
    entry.uInterface = interface;
    entry.bHasVolume = volumeUnit != 0;
    if (entry.bHasVolume) usbInitVolumes(kernel, entry);
    entry.bHasMute = muteUnit != 0;
    if (entry.bHasMute) usbInitMute(kernel, entry);
}

void usbInitDeviceControls(Service& kernel, uint16_t vid, uint16_t pid, XsDeviceControls& controls) {
    IOLog("USB: %s\n", "INIT DEVICECONTROLS InitAll");
    IOLog("USB: %s 0x%X 0x%X\n", "...VID/PID", unsigned(vid), unsigned(pid));
    // Cleared before the lookup, so a device without a row ends up with empty groups and no
    // monitor, for which the group apply sends nothing.
    std::memset(&controls, 0, sizeof controls);
    IOLog("USB: %s %d\n", "...input selector", int(controls.cIn.iSelector));
    IOLog("USB: %s %d\n", "...output selector", int(controls.cOut.iSelector));
    IOLog("USB: %s %d\n", "...monitor selector", int(controls.cMonitor.iSelector));
    IOLog("USB: %s %d\n", "...sync value", int(controls.cSync.bValue));
    const ControlTableRow* row = controlRowFor(VIDPID{vid, pid, kAnyRelease});
    if (!row) return;
    fillGroup(kernel, controls.cOut, row->out);
    fillGroup(kernel, controls.cIn, row->in);
    fillGroup(kernel, controls.cMonitor, row->monitor);
    controls.iCanMonitor = row->canMonitor;
    controls.iMonitorKind = row->monitorKind;
    controls.iMonitorValue = row->monitorValue;
    controls.cSync.iBitKind = row->syncBitKind;
    controls.cSync.bValue = row->syncValue;
    for (int i = 0; i < kXsMaxSyncSources; ++i) copyName(controls.cSync.szNames[i], row->syncNames[i]);
}

// ---- applying

bool usbApplyValidateXeBitCombination(int kind, uint8_t value) {
    // The kind is the number of usable bits. Eight bits admit any byte; kind 2 admits 0 to 3, and
    // kind 0 admits only 0. Kinds outside 0 to 8 are refused before the shift.
    if (kind == 8) return true;
    if (kind < 0 || kind > 8) return false;
    return value < (1u << kind);
}

// Sends exactly 0 or 1 and drops the status, as setVolume does.
void usbSendMute(Service& kernel, uint16_t unit, bool mute) {
    uint8_t byte = mute ? 1 : 0;
    classOut(kernel, kSetCur, kMuteControl, unit, &byte, 1);
}

// Sends one entry's mute and volumes. With force set, as after a selector switch, the mute is sent
// and the entry counts as modified even if its values are equal, provided it has a mute or volume
// control. This step never asks for a restart.
void usbApplyDeviceControlEndPoint(Service& kernel, uint16_t, uint16_t, const XsEndpoint& old,
                                   XsEndpoint& edited, bool& modified, bool&, bool force) {
    // This word is only kept in the record; no request goes out for it.
    if (edited.iUserWord != old.iUserWord) modified = true;
    if (edited.bHasMute && (force || edited.bMute != old.bMute)) {
        IOLog("USB: %s\n", "...mute changed");
        // Without a unit the new mute is still adopted in the record, just not sent.
        if (edited.uMuteUnit) usbSendMute(kernel, edited.uMuteUnit, edited.bMute != 0);
        modified = true;
    }
    if (!edited.bHasVolume) return;
    // The volume goes to the device on every apply, changed or not.
    int controls = 0;
    // Same addressing as in usbInitVolumes. With 0 channels the count stays 0 and no volume is
    // sent.
    uint16_t first = kVolumeMaster;
    if (edited.iChannels == -1) {
        controls = 1;
    } else if (edited.iChannels > 0) {
        controls = edited.iChannels <= kXsMaxChannels ? edited.iChannels : kXsMaxChannels;
        first = kVolumeChannel1;
    }
    for (int i = 0; i < controls; ++i) {
        const int16_t value = edited.aVolumes[i][kXsVolumeCur];
        if (force || value != old.aVolumes[i][kXsVolumeCur]) modified = true;
        if (edited.uVolumeUnit) setVolume(kernel, edited.uVolumeUnit, uint16_t(first + i), value);
    }
}

void usbApplyDeviceControlGroup(Service& kernel, uint16_t vid, uint16_t pid, const XsControlGroup& old,
                                XsControlGroup& edited, bool& modified, bool& restart) {
    // What the device has is not user space's to change.
    edited.iCount = old.iCount;
    edited.iKind = old.iKind;
    edited.uSelectorUnit = old.uSelectorUnit;
    for (int i = 0; i < kXsMaxEndpoints; ++i) {
        const XsEndpoint& from = old.aEndpoints[i];
        XsEndpoint& to = edited.aEndpoints[i];
        // The unit numbers and channel counts steer the requests below, so they have to be
        // restored before any entry is applied.
        std::memcpy(to.szName, from.szName, sizeof to.szName);
        to.iChannels = from.iChannels;
        to.bHasMute = from.bHasMute;
        to.uMuteUnit = from.uMuteUnit;
        to.bHasVolume = from.bHasVolume;
        to.uVolumeUnit = from.uVolumeUnit;
    }
    const int count = edited.iCount < 0                 ? 0
                      : edited.iCount > kXsMaxEndpoints ? kXsMaxEndpoints
                                                        : edited.iCount;
    // An empty group ends before its selector is compared. The selector checks in
    // usbApplyDeviceControls for the restart and routing devices run regardless of this.
    if (count == 0) return;
    // All entries of a kind 1 group are live at once, so each one is compared and sent.
    if (edited.iKind == 1)
        for (int i = 0; i < count; ++i)
            usbApplyDeviceControlEndPoint(kernel, vid, pid, old.aEndpoints[i], edited.aEndpoints[i], modified,
                                          restart, false);
    // A new selector is recorded for every kind, but only kind 0 goes on to act on it.
    if (edited.iSelector != old.iSelector) modified = true;
    if (edited.iKind != 0) return;
    const int number = selectorEntryNumber(edited.iSelector);
    // With no bit or several bits set there is no single entry to switch to, so nothing is sent.
    if (number == 0) return;
    const int i = number - 1;
    if (edited.uSelectorUnit) {
        IOLog("USB: %s %d\n", "Selector Value is", number);
        // The unit expects the entry number, not the bit: a selector of 0x04 is sent as 3. The
        // request precedes the forced apply, which then sends the chosen entry's mute and volumes.
        uint8_t byte = uint8_t(number);
        classOut(kernel, kSetCur, 0, edited.uSelectorUnit, &byte, 1);
        usbApplyDeviceControlEndPoint(kernel, vid, pid, old.aEndpoints[i], edited.aEndpoints[i], modified,
                                      restart, true);
    }
    // In a kind 0 group without a selector unit, this is the pass that applies the chosen entry.
    usbApplyDeviceControlEndPoint(kernel, vid, pid, old.aEndpoints[i], edited.aEndpoints[i], modified,
                                  restart, false);
}

// No request is sent here: a valid new source is only recorded, and a restart is asked for on the
// listed devices. A value outside the range is put back to the old one, as with 5 when iBitKind is
// 2.
void usbApplyDeviceControlsSync(Service&, uint16_t vid, uint16_t pid, const XsSyncSources& old,
                                XsSyncSources& edited, bool& modified, bool& restart) {
    if (edited.bValue == old.bValue) return;
    if (!usbApplyValidateXeBitCombination(edited.iBitKind, edited.bValue)) {
        edited.bValue = old.bValue;
        return;
    }
    modified = true;
    IOLog("USB: %s %d\n", "...sync set to", int(edited.bValue));
    if (listed(kRestartRows, VIDPID{vid, pid, kAnyRelease})) restart = true;
}

void usbApplyDeviceControls(Service& kernel, uint16_t vid, uint16_t pid, const XsDeviceControls& current,
                            XsDeviceControls& edited, bool& modified, bool& restart) {
    IOLog("USB: %s\n", "\nusbApplyDeviceControls");
    // Cleared once here; the steps below only ever set them, so none can cancel what an earlier
    // one found.
    modified = restart = false;
    const VIDPID id{vid, pid, kAnyRelease};
    // The bit count has to come from the current set before usbApplyDeviceControlsSync runs, or
    // the edit could widen its own permitted range.
    edited.cSync.iBitKind = current.cSync.iBitKind;
    std::memcpy(edited.cSync.szNames, current.cSync.szNames, sizeof edited.cSync.szNames);

    if (listed(kRestartRows, id) && edited.cIn.iSelector != current.cIn.iSelector) restart = modified = true;
    const bool routing = listed(kRoutingRows, id);
    // Routing follows the output selector: 2 gives 1 and any other value gives 0, replacing what
    // the edit held.
    if (routing) edited.iRouting = edited.cOut.iSelector == 2 ? 1 : 0;

    if (current.iCanMonitor && edited.iCanMonitor) {
        if (edited.iMonitorKind != current.iMonitorKind) modified = true;
        // The request goes out only for a changed value; a changed kind alone is just recorded.
        if (edited.iMonitorValue != current.iMonitorValue) {
            modified = true;
            IOLog("USB: %s\n", "---------MONITOR MODIFIED");
            sendMonitorRequest(kernel, id, edited);
        }
    } else {
        IOLog("USB: %s\n", "---------NO MONITORING MODIFICATION");
    }
    // The selector's change triggers the request, even if the routing stays the same: going from 1
    // to 4 sends 0 again.
    if (routing && edited.cOut.iSelector != current.cOut.iSelector) {
        if (edited.iRouting != current.iRouting) modified = true;
        sendRoutingRequest(kernel, edited.iRouting);
    }

    usbApplyDeviceControlGroup(kernel, vid, pid, current.cMonitor, edited.cMonitor, modified, restart);
    usbApplyDeviceControlGroup(kernel, vid, pid, current.cIn, edited.cIn, modified, restart);
    usbApplyDeviceControlGroup(kernel, vid, pid, current.cOut, edited.cOut, modified, restart);
    usbApplyDeviceControlsSync(kernel, vid, pid, current.cSync, edited.cSync, modified, restart);

    if (modified) IOLog("USB: %s\n", "...modified");
    if (restart) IOLog("USB: %s\n", "...needs restart");
    if (!modified && !restart) IOLog("USB: %s\n", "...no changes");
}

void usbApplyInterfaceSelector(Service& kernel, uint16_t, uint16_t, const XsDeviceControls& current,
                               XsDeviceControls& edited, bool& modified, bool& restart) {
    modified = restart = false;
    KVDevice* device = kernel.m_pDevice;
    // With an unchanged selector the running stream is left alone, since everything after this
    // point interrupts output.
    if (!device || edited.cOut.iSelector == current.cOut.iSelector) return;
    const int number = selectorEntryNumber(edited.cOut.iSelector);
    // The interface number is read from the current set, not from the edit. A selector that names
    // no single entry gives 0.
    device->mSelectedOutInterface = number ? current.cOut.aEndpoints[number - 1].uInterface : 0;
    IOLog("USB: %s %d %d\n", "newInterfaceNumber - clock source", int(device->mSelectedOutInterface),
          int(device->getWqExtData()->mClockSource));
    const uint32_t bits = device->getCurrentSettings()->iOutResolution;
    // The alternate setting depends on the output resolution: 16 bits use 1, 24 bits use 2, and
    // anything else uses 0.
    const uint8_t alternate = bits == 16 ? 1 : bits == 24 ? 2 : 0;
    // Streaming has to stop before its pipe and interface are closed below. The 100 ms sleep
    // blocks the calling thread.
    if (device->m_bStreamingStarted) {
        device->stopStreaming(false);
        IOSleep(100);
    }
    // The pipe is closed before the interface it came from. Both pointers are then cleared, so the
    // early returns below leave no pointer to something already closed, and output stays stopped
    // on those paths.
    if (device->m_pcOutPipeIsoc) device->m_pcOutPipeIsoc->closePipe();
    device->m_pcOutPipeIsoc = nullptr;
    if (device->m_pcOutInterface) device->m_pcOutInterface->close(false);
    device->m_pcOutInterface = nullptr;

    KVConfigurationDescriptor* config = device->getConfigurationDescriptor(0);
    if (!config) {
        IOLog("found NO config!!!\n");
        return;
    }
    KVInterfaceDescriptor* interface = config->getInterface(edited.cOut.iSelector);
    if (!interface) {
        IOLog("2036: No interface N. %d\n", int(edited.cOut.iSelector));
        return;
    }
    KVInterfaceDescriptor* setting = interface->getAlternateSetting(alternate);
    if (!setting) {
        IOLog("2036: No interface %d for alternate %d\n", int(edited.cOut.iSelector), int(alternate));
        return;
    }
    device->m_pcOutInterface = setting;
    kernel.matchInterface(device->m_pcOutInterface, true);
    if (!device->m_pcOutInterface) {
        IOLog("USB: %s\n", "Can't set m_pcOutPipeIsoc, no m_pcOutInterface");
        return;
    }
    device->m_pcOutPipeIsoc = device->m_pcOutInterface->getIsocOutPipe();
    if (!device->m_pcOutPipeIsoc) {
        IOLog("USB: %s\n", "Can't init m_pcOutPipeIsoc, no m_pcOutPipeIsoc");
        return;
    }
    device->m_pcOutPipeIsoc->initPipe();
    device->checkBandwidthForPipe(device->m_pcOutPipeIsoc, 0);
    if (DriverData* data = device->getAndRetainDriverData()) {
        // The sample converter must agree with the alternate setting: 1 takes 16-bit samples, the
        // others the 24-bit converter. The driver data was retained by the getter, so it is
        // released once this is done.
        data->setConverters(alternate == 1 ? pcmTo16LSB : pcmTo24LSB);
        data->release();
    }
    // The output transfers are torn down first and then allocated for the newly opened pipe. The
    // stream starts last, once pipe, converter and transfers belong together.
    device->mIsocOut.term();
    device->mIsocOut.alloc(device->mbIsUSB2Device != 0, device->m_pcOutPipeIsoc, nullptr);
    device->startStreamAfterConfig();
}
