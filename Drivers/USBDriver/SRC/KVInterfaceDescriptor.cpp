/*
 * Turns the descriptors of one USB interface into a small tree of objects and then answers
 * questions about it, such as which pipe has a given kind or which setting offers a given format.
 * scan reads the interface's own fields, re-classes them by table, and hands the descriptors that
 * follow to helpers, which allocate an object, let it read the buffer and store it in a list. The
 * list owns an object once add has succeeded; the search methods walk the lists in order and
 * return borrowed pointers. The class fields must be final before class-specific descriptors are
 * read, since the subclass decides how those are parsed.
 */
#include "KVInterfaceDescriptor.h"

#include <IOKit/IOLib.h>

#include <KVDescriptorWalk.h>

namespace {
constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kHIDDescriptor = 0x21;
constexpr uint8_t kClassInterfaceDescriptor = 0x24;

// Devices that describe their audio interfaces as vendor-specific: the
// interface with the row's number is re-classed as audio streaming (or MIDI)
// before anything looks at it. Applies to alternate settings as well.
// Not listed: one further device of vendor 0x65F8 (interface 1), whose product
// ID is not known here.
struct ReclassRow {
    KVDeviceRow device;
    uint8_t interface;
    uint8_t subclass;
};
constexpr uint8_t kAS = KVInterfaceDescriptor::kSubClassAudioStreaming;
constexpr uint8_t kMIDI = KVInterfaceDescriptor::kSubClassMidiStreaming;
// A product may stand in several rows, one for each interface to change. Product 0x8041 of vendor
// 0x4E82 has three: interfaces 1 and 2 become audio streaming, interface 3 becomes MIDI. A release
// in a row narrows it: 0x6A02 of vendor 0x5C17 gets interface 1 changed at release 0x0200 only,
// but interface 2 at any release.
constexpr ReclassRow kReclassRows[] = {
    {{0x5C17,
      kAnyRelease,
      {0x0002, 0x0014, 0xA192, 0x0003, 0xAFFE, 0x5B01, 0xD064, 0xDA01, 0xFF01, 0xFF4D, 0xFFDD, 0xFFD2, 0xFFDB,
       0xFFAD, 0xCF00}},
     1,
     kAS},
    {{0x5C17, 0x0200, {0x6A02}}, 1, kAS},
    {{0x5C17, kAnyRelease, {0xA192, 0x2416, 0x1016, 0xC150, 0x6A02}}, 2, kAS},
    {{0x6F1D, kAnyRelease, {0x0034}}, 1, kAS},
    {{0x57D6, kAnyRelease, {0x100A, 0x1006, 0x1005, 0x1009, 0x1019, 0x1037}}, 1, kAS},
    {{0x6D2A, kAnyRelease, {0x0102, 0x0103}}, 1, kAS},
    {{0x68D1, kAnyRelease, {0x100A}}, 1, kAS},
    {{0x43C7, kAnyRelease, {0x7011, 0x7021, 0x7022}}, 1, kAS},
    {{0x3A6E, kAnyRelease, {0x0111}}, 1, kAS},
    {{0x4E82, kAnyRelease, {0x800E, 0x8021, 0x800F, 0x8020, 0x8017, 0x8030, 0x8025, 0x8034, 0x8035, 0x801E}},
     1,
     kAS},
    {{0x4E82, kAnyRelease, {0x8041, 0x8040, 0x8046, 0x8048}}, 1, kAS},
    {{0x4E82, kAnyRelease, {0x8041, 0x8040, 0x8046, 0x8048}}, 2, kAS},
    {{0x4E82, kAnyRelease, {0x8041, 0x8040, 0x8046, 0x8048}}, 3, kMIDI},
    {{0x3F2C, kAnyRelease, {0x0030}}, 1, kAS},
    {{0x6B39, kAnyRelease, {0x0070, 0x0079, 0x0026, 0x0071, 0x002C, 0x0075, 0x0074, 0x0078, 0x0040}}, 1, kAS},
    {{0x58F3, kAnyRelease, {0x0010, 0x207F}}, 1, kAS},
    {{0x3D58, kAnyRelease, {0x4002}}, 1, kAS},
    {{0x7C42, kAnyRelease, {0x001A, 0x0018, 0x0019}}, 1, kAS},
    {{0x74E5, kAnyRelease, {0x0020, 0x0021}}, 1, kAS},
    {{0x39B4, kAnyRelease, {0x005C}}, 1, kAS},
    {{0x4A63, kAnyRelease, {0x0008}}, 2, kAS},
};
}  // namespace

// Deleting mAlternates runs this same destructor for each alternate, which frees its own pipes and
// class descriptors in turn.
KVInterfaceDescriptor::~KVInterfaceDescriptor() {
    mAudioControl.deleteAll();
    mAudioStreaming.deleteAll();
    mAlternates.deleteAll();
    mPipes.deleteAll();
    mHID.deleteAll();
    // Gives up the IOKit interface and service that the binding retains. With false the alternate
    // setting is not put back to 0 first.
    close(false);
}

// Lets scan run again on the same object without adding to the lists of an earlier run. The parent
// link and the IOKit binding are left alone.
void KVInterfaceDescriptor::clear() {
    bInterfaceNumber = bAlternateSetting = bNumEndpoints = 0;
    bInterfaceClass = bInterfaceSubClass = bInterfaceProtocol = iInterface = 0;
    mAudioControl.deleteAll();
    mAudioStreaming.deleteAll();
    mAlternates.deleteAll();
    mPipes.deleteAll();
}

// Built from the fields as they stand, so after a re-classing the image carries the class and
// subclass of the table, not the bytes the device sent.
void KVInterfaceDescriptor::getUSBInterfaceDescriptor(uint8_t (&d)[9]) const {
    d[0] = 9;
    d[1] = kInterfaceDescriptor;
    d[2] = bInterfaceNumber;
    d[3] = bAlternateSetting;
    d[4] = bNumEndpoints;
    d[5] = bInterfaceClass;
    d[6] = bInterfaceSubClass;
    d[7] = bInterfaceProtocol;
    d[8] = iInterface;
}

// Needs bInterfaceNumber and mVIDPID to be set. The loop does not stop at a hit, so if two rows
// matched the same interface the later one would decide. The protocol byte keeps the device's
// value.
void KVInterfaceDescriptor::applyInterfaceClassRule() {
    for (const ReclassRow& row : kReclassRows) {
        if (row.interface != bInterfaceNumber || !row.device.matches(mVIDPID)) continue;
        bInterfaceClass = kClassAudio;
        bInterfaceSubClass = row.subclass;
    }
}

bool KVInterfaceDescriptor::scan(USBByteBuffer& buffer, VIDPID device) {
    clear();
    // Stored before the fields are read because applyInterfaceClassRule takes the device from here
    // and not from an argument.
    mVIDPID = device;
    KVDescriptorAt d(buffer);
    // Nine bytes are the length and type bytes plus the seven fields read below; anything shorter
    // would have the fields filled from the next descriptor.
    if (d.length < 9 || !d.fits) {
        IOLog("USB: %s 0x%X\n", "ERROR Buffer to small. Requested 0x09, Size is", d.length);
        return false;
    }
    if (d.type != kInterfaceDescriptor) {
        IOLog("USB: %s 0x%X\n", "ERROR Wrong descriptor type ", d.type);
        return false;
    }
    // Steps over length and type, which d has already examined, so that the seven one-byte fields
    // follow in descriptor order.
    buffer.forward(2);
    buffer >> bInterfaceNumber >> bAlternateSetting >> bNumEndpoints >> bInterfaceClass >>
        bInterfaceSubClass >> bInterfaceProtocol >> iInterface;
    // Has to come before the loop: scanClassInterface goes by the subclass, so an interface
    // announced as vendor-specific would otherwise have its format descriptors passed over.
    applyInterfaceClassRule();
    // Goes on at the end the descriptor declares, not behind its ninth byte, so extra bytes of a
    // longer one are not taken for a new descriptor.
    seekTo(buffer, d.end());

    while (buffer.getRemaining() > 0) {
        KVDescriptorAt next(buffer);
        switch (next.type) {
            // Type 0 is stepped over like a known descriptor instead of ending the interface as
            // other foreign types do.
            case 0:
                break;
            case kInterfaceDescriptor:
                if (!ownsNextInterface(buffer)) return true;  // the caller's to read
                // With settings 0, 1 and 2 of one number, the nested scan of setting 1 returns
                // when it meets setting 2, because an alternate has a parent and owns no further
                // interface. This loop then reads setting 2 itself, so the nesting stays one level
                // deep.
                scanAlternate(buffer, device);
                break;
            case kEndpointDescriptor:
                scanPipe(buffer);
                break;
            case kHIDDescriptor:
                scanHID(buffer);
                break;
            case kClassInterfaceDescriptor:
                scanClassInterface(buffer);
                break;
            default:
                // Not an interface's descriptor: the interface ends behind it,
                // and the configuration looks for the next interface.
                if (next.fits) passOver(buffer, next);
                return true;
        }
        // A descriptor that does not fit ends the scan, but with true: what was read before it is
        // kept.
        if (!next.fits) return true;
        // next was taken before the helper moved the buffer. The step is made from that descriptor
        // even when the helper read less than all of it or rejected it.
        passOver(buffer, next);
    }
    return true;
}

// Alternate settings of this interface follow it with the same number. An
// alternate never holds alternates of its own, and an interface whose own
// setting is not 0 (no setting 0 came before it) takes none either.
bool KVInterfaceDescriptor::ownsNextInterface(USBByteBuffer& buffer) const {
    // Byte 2 of an interface descriptor is its number, the same place getUSBInterfaceDescriptor
    // writes it to. fits is tested first so that a cut-off descriptor is not looked into.
    KVDescriptorAt next(buffer);
    return next.fits && buffer.peek(2) == bInterfaceNumber && bAlternateSetting == 0 && !m_pParent;
}

void KVInterfaceDescriptor::scanAlternate(USBByteBuffer& buffer, VIDPID device) {
    auto* alternate = new KVInterfaceDescriptor(m_pConfiguration, this);
    if (!alternate) return;
    // A failed scan or a failed add drops just this alternate; the caller's loop carries on with
    // what follows. The device is passed along because the alternate applies the re-class table
    // for itself.
    if (!alternate->scan(buffer, device) || !mAlternates.add(alternate)) {
        delete alternate;
        return;
    }
    // Runs after the add because the rule removes the loser from the list, and the loser can be
    // the new alternate. The pointer must not be used after this call.
    applyDuplicateRule(alternate);
}

// An endpoint that cannot be read is dropped without failing the interface, so mPipes can hold
// fewer entries than bNumEndpoints announces. Loops go by the list's count for that reason.
void KVInterfaceDescriptor::scanPipe(USBByteBuffer& buffer) {
    auto* pipe = new KVPipeDescriptor(this);
    if (!pipe) return;
    if (!pipe->scan(buffer) || !mPipes.add(pipe)) delete pipe;
}

void KVInterfaceDescriptor::scanHID(USBByteBuffer& buffer) {
    auto* hid = new KVHIDDescriptor;
    if (!hid) return;
    if (!hid->scan(buffer) || !mHID.add(hid)) delete hid;
}

// One descriptor type has different layouts by subclass, so the subclass picks the class that
// parses it. For other subclasses, MIDI included, nothing is read and the loop in scan steps over
// the descriptor.
void KVInterfaceDescriptor::scanClassInterface(USBByteBuffer& buffer) {
    if (bInterfaceSubClass == kSubClassAudioStreaming) {
        auto* as = new KVInterfaceDescriptorSpecificAS;
        if (!as) return;
        if (!as->scan(buffer) || !mAudioStreaming.add(as)) delete as;
    } else if (bInterfaceSubClass == kSubClassAudioControl) {
        auto* ac = new KVInterfaceDescriptorSpecificAC;
        if (!ac) return;
        if (!ac->scan(buffer) || !mAudioControl.add(ac)) delete ac;
    }
}

// Of two alternates offering the same single rate, channel count and
// resolution, the one with the larger packets stays.
void KVInterfaceDescriptor::applyDuplicateRule(KVInterfaceDescriptor* added) {
    APIInterfaceAlternateInfo mine{};
    // Looks at the first format of the new alternate only, as start is 0. No format at all, a
    // continuous range or several rates end the rule here, and the alternate stays.
    if (added->getAPIInterfaceAlternateInfo(mine, mVIDPID, 0) < 0) return;
    const APIStreamingInfo& f = mine.m_cStreaming;
    if (f.m_bContinuous || f.m_uNumRates != 1) return;
    IOLog("USB: %s %d %d %d\n", "Find other interface with same capabilities", int(f.m_uRates[0]),
          f.m_uNumChannels, f.m_uBitResolution);
    KVInterfaceDescriptor* found =
        findAlternateSetting(f.m_uRates[0], f.m_uNumChannels, f.m_uBitResolution, mVIDPID);
    // A hit on the main interface or on the new alternate itself means there is no other alternate
    // to compare with. The main interface is not an entry of mAlternates, so it could not be
    // removed from there.
    if (!found || found == this || found == added) return;
    APIInterfaceAlternateInfo theirs{};
    if (found->getAPIInterfaceAlternateInfo(theirs, mVIDPID, 0) < 0) return;
    // The search also accepts a range or a rate list that merely contains the rate. Such an
    // alternate offers more than the new one and is no duplicate.
    if (theirs.m_cStreaming.m_bContinuous || theirs.m_cStreaming.m_uNumRates != 1) return;
    if (theirs.m_uNumEndpoints != mine.m_uNumEndpoints) return;
    // Endpoints are compared by position and the first difference decides: 288 bytes existing
    // against 294 added removes the existing one, the reverse removes the new one. If no size
    // differs, both stay.
    for (uint8_t i = 0; i < mine.m_uNumEndpoints; ++i) {
        uint16_t existing = theirs.m_cEndpoints[i].m_uMaxPacketSize;
        uint16_t added_ = mine.m_cEndpoints[i].m_uMaxPacketSize;
        if (existing < added_) {
            mAlternates.del(found);
            return;
        }
        if (added_ < existing) {
            mAlternates.del(added);
            return;
        }
    }
}

// Changes the two fields only. Class descriptors that scan passed over under the old subclass are
// not read again, so the format list stays as it was.
void KVInterfaceDescriptor::makeAudioStreaming() {
    bInterfaceClass = kClassAudio;
    bInterfaceSubClass = kSubClassAudioStreaming;
}

bool KVInterfaceDescriptor::isAudioStreamingIn() const {
    if (!isAudioStreaming()) return false;
    // This setting is tried first, then the alternates, as setting 0 of a streaming interface
    // usually has no isochronous endpoint. The class is tested on this object alone.
    if (getIsocInPipe()) return true;
    for (int i = 0; i < mAlternates.getCount(); ++i)
        if (getAlternateSettingByIndex(i)->getIsocInPipe()) return true;
    return false;
}

bool KVInterfaceDescriptor::isAudioStreamingOut() const {
    if (!isAudioStreaming()) return false;
    if (getIsocOutPipe()) return true;
    for (int i = 0; i < mAlternates.getCount(); ++i)
        if (getAlternateSettingByIndex(i)->getIsocOutPipe()) return true;
    return false;
}

KVInterfaceDescriptor* KVInterfaceDescriptor::getAlternateSetting(uint8_t setting) {
    for (int i = 0; i < mAlternates.getCount(); ++i) {
        KVInterfaceDescriptor* alternate = getAlternateSettingByIndex(i);
        if (alternate->bAlternateSetting == setting) return alternate;
    }
    // Setting 0 is this object and not an entry of the list, so a request for it falls through to
    // here. A setting that was not found gives null.
    return setting == 0 && bAlternateSetting == 0 ? this : nullptr;
}

// The lists hold base-class pointers. The cast here, like those in the next two getters, relies on
// the scan helpers putting one type into each list.
KVInterfaceDescriptor* KVInterfaceDescriptor::getAlternateSettingByIndex(int i) const {
    return static_cast<KVInterfaceDescriptor*>(mAlternates.atPos(i));
}

KVInterfaceDescriptorSpecificAS* KVInterfaceDescriptor::getAudioStreamingSpecific(int i) const {
    return static_cast<KVInterfaceDescriptorSpecificAS*>(mAudioStreaming.atPos(i));
}

KVPipeDescriptor* KVInterfaceDescriptor::getPipeByIndex(int i) const {
    return static_cast<KVPipeDescriptor*>(mPipes.atPos(i));
}

KVPipeDescriptor* KVInterfaceDescriptor::getPipeByAddress(uint8_t address) const {
    for (int i = 0; i < mPipes.getCount(); ++i)
        if (getPipeByIndex(i)->m_uAddressByte == address) return getPipeByIndex(i);
    return nullptr;
}

KVPipeDescriptor* KVInterfaceDescriptor::getPipeByID(uint8_t id) const {
    for (int i = 0; i < mPipes.getCount(); ++i)
        if (getPipeByIndex(i)->m_uEndpointID == id) return getPipeByIndex(i);
    return nullptr;
}

// Forms the whole body of a getter: it returns the first pipe in list order that passes, or null.
// `test` is pasted in as a member call, so it can use the arguments of the function around it,
// such as min and max.
#define KV_FIRST_PIPE(test)                         \
    for (int i = 0; i < mPipes.getCount(); ++i) {   \
        KVPipeDescriptor* pipe = getPipeByIndex(i); \
        if (pipe->test) return pipe;                \
    }                                               \
    return nullptr

KVPipeDescriptor* KVInterfaceDescriptor::getBulkInPipe() const {
    KV_FIRST_PIPE(isBulkInPipe());
}
KVPipeDescriptor* KVInterfaceDescriptor::getBulkOutPipe() const {
    KV_FIRST_PIPE(isBulkOutPipe());
}
KVPipeDescriptor* KVInterfaceDescriptor::getInterruptInPipe() const {
    KV_FIRST_PIPE(isInterruptInPipe());
}
KVPipeDescriptor* KVInterfaceDescriptor::getInterruptOutPipe() const {
    KV_FIRST_PIPE(isInterruptOutPipe());
}
KVPipeDescriptor* KVInterfaceDescriptor::getIsocInPipe() const {
    KV_FIRST_PIPE(isIsocInPipe());
}
KVPipeDescriptor* KVInterfaceDescriptor::getIsocOutPipe() const {
    KV_FIRST_PIPE(isIsocOutPipe());
}
KVPipeDescriptor* KVInterfaceDescriptor::getIsocInPipeInRange(uint32_t min, uint32_t max) const {
    KV_FIRST_PIPE(isIsocInPipeInRange(min, max));
}
KVPipeDescriptor* KVInterfaceDescriptor::getIsocOutPipeInRange(uint32_t min, uint32_t max) const {
    KV_FIRST_PIPE(isIsocOutPipeInRange(min, max));
}

#undef KV_FIRST_PIPE

int KVInterfaceDescriptor::getAPIInterfaceAlternateInfo(APIInterfaceAlternateInfo& info, VIDPID device,
                                                        int start) const {
    info = APIInterfaceAlternateInfo{};
    info.m_uAlternateSetting = bAlternateSetting;
    // Pipes beyond the size of the m_cEndpoints array are left out, and the count reported matches
    // what was copied.
    int endpoints = mPipes.getCount() < kAPIMaxEndpoints ? mPipes.getCount() : kAPIMaxEndpoints;
    info.m_uNumEndpoints = uint8_t(endpoints);
    for (int i = 0; i < endpoints; ++i) getPipeByIndex(i)->getAPIEndpointInfo(info.m_cEndpoints[i]);
    // The list also holds streaming descriptors that are not formats, so the index returned can be
    // larger than start. To get the next format, pass that index plus one. Even when -1 is
    // returned, the setting number and endpoints have been filled in.
    for (int i = start < 0 ? 0 : start; i < mAudioStreaming.getCount(); ++i) {
        KVInterfaceDescriptorSpecificAS* as = getAudioStreamingSpecific(i);
        if (!as->isFormatType()) continue;
        as->getAPIStreamingInfo(info.m_cStreaming, device);
        return i;
    }
    return -1;
}

void KVInterfaceDescriptor::getAPIInterfaceInfo(APIInterfaceInfo& info, VIDPID device) const {
    info = APIInterfaceInfo{};
    info.m_uInterfaceNumber = bInterfaceNumber;
    info.m_uInterfaceSubClass = bInterfaceSubClass;
    for (int a = 0; a < mAlternates.getCount(); ++a) {
        const KVInterfaceDescriptor* alternate = getAlternateSettingByIndex(a);
        // Gives one entry for each format, so an alternate with two formats appears twice. With
        // formats at list positions 1 and 3, next runs 0, 2, 4 and the last call returns -1. A
        // full table stops the inner loop for the remaining alternates too.
        for (int next = 0; info.m_uNumFormats < kAPIMaxFormats;) {
            APIInterfaceAlternateInfo entry;
            int used = alternate->getAPIInterfaceAlternateInfo(entry, device, next);
            if (used < 0) break;
            info.m_cFormats[info.m_uNumFormats++] = entry;
            next = used + 1;
        }
    }
}

bool KVInterfaceDescriptor::hasCapabilities(uint32_t rate, uint8_t channels, uint8_t bits,
                                            VIDPID device) const {
    APIInterfaceAlternateInfo info;
    for (int next = 0;;) {
        int used = getAPIInterfaceAlternateInfo(info, device, next);
        if (used < 0) return false;
        // Moved on before the tests, because the continue statements below would otherwise fetch
        // the same format for ever.
        next = used + 1;
        const APIStreamingInfo& f = info.m_cStreaming;
        if (f.m_uBitResolution != bits || f.m_uNumChannels != channels) continue;
        if (f.m_bContinuous) {
            // Both ends belong to the range: 8000 to 48000 accepts 48000. A rate outside it does
            // not end the search, as a later format may still fit.
            if (f.m_uLowerRate <= rate && rate <= f.m_uUpperRate) return true;
            continue;
        }
        for (uint8_t r = 0; r < f.m_uNumRates; ++r)
            if (f.m_uRates[r] == rate) return true;
    }
}

KVInterfaceDescriptor* KVInterfaceDescriptor::findAlternateSetting(uint32_t rate, uint8_t channels,
                                                                   uint8_t bits, VIDPID device) {
    if (!isAudioStreaming()) return nullptr;
    // This setting wins over its alternates, and among them the first in the list that fits. The
    // alternates are judged by their formats alone, without a test of their class.
    if (hasCapabilities(rate, channels, bits, device)) return this;
    for (int i = 0; i < mAlternates.getCount(); ++i) {
        KVInterfaceDescriptor* alternate = getAlternateSettingByIndex(i);
        if (alternate->hasCapabilities(rate, channels, bits, device)) return alternate;
    }
    return nullptr;
}

KVInterfaceDescriptorSpecificAS* KVInterfaceDescriptor::getOrCreateAS() {
    // Relies on atPos giving null for an empty list. The result can still be null, when createAS
    // fails.
    KVInterfaceDescriptorSpecificAS* as = getAudioStreamingSpecific(0);
    if (!as) {
        as = createAS();
        IOLog("pAS=0x%08X\n", unsigned(reinterpret_cast<uintptr_t>(as)));
    }
    return as;
}

// Adds a blank descriptor even if the list already has some. The list owns it; null means that the
// allocation or the add failed and nothing was kept.
KVInterfaceDescriptorSpecificAS* KVInterfaceDescriptor::createAS() {
    auto* as = new KVInterfaceDescriptorSpecificAS;
    if (as && !mAudioStreaming.add(as)) {
        delete as;
        return nullptr;
    }
    return as;
}
