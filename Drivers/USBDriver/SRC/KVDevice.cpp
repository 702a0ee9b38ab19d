/*
 * Creates and takes down the engine object of one device, and answers which kind of device it is.
 * Two tables are matched against vendor, product and release from mDevDesc, so that must be filled
 * first: family flags are gathered anew at each question, while the specific rows are folded once
 * into mDeviceSpecific by initDeviceSpecificData. mpDriverSM marks a started device; without it
 * the record getters hand out shared dummies and storeSettings does nothing. The destructor ends
 * the real-time thread and the transfers before it frees the buffers and locks they use.
 */
#include "KVDevice.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <cstring>
#include <sys/proc.h>

#include <KVIOTrace.h>

namespace {

// One pair serves all devices, so whatever a caller writes through them belongs to no device and
// is seen by the next caller that gets them.
QsWqExtData globDummyWqExtData;
QsChannelSettings globDummyQsChannelSettings;

// ---- device families

enum FamilyFlag : uint32_t {
    kZentrope = 1u << 0,           // Z: the maker's own protocol family
    kRawMidi = 1u << 1,            // R: MIDI through the vendor transport
    kRegularMidi = 1u << 2,        // class-compliant MIDI interface
    kBulk = 1u << 3,               // B: bulk audio both ways (at high speed)
    kBulkInIsocOut = 1u << 4,      // I: bulk input, isochronous output (at high speed)
    kNoDigital = 1u << 5,          // N: the transport has no digital section
    kZTR192 = 1u << 6,             // the ZTR192 family
    kRequestsStreaming = 1u << 7,  // takes control requests while streaming
    kFreqOnOutPipe = 1u << 8,      // the rate is set on the output pipes too
};

// Flags of all matching rows are ORed together, so a row can add a trait but not take one away.
struct FamilyRow {
    KVDeviceRow device;
    uint32_t flags;
};

constexpr uint32_t Z = kZentrope, R = kRawMidi, B = kBulk, I = kBulkInIsocOut, N = kNoDigital;

// Not listed: one device of vendor 0x65F8 (Z R I N), whose product ID is not
// known here. The rows of the devices whose rate is set on the output pipes
// too (other vendors' and 0x5C17's) are not known here either; none of the
// maker's own devices (0x6B39) is among them.
constexpr FamilyRow kFamilyRows[] = {
    {{0x6B39, kAnyRelease, {0x0026, 0x002C, 0x0040, 0x0074, 0x0075, 0x0078, 0x0079}}, Z | R | I | N},
    {{0x6B39, kAnyRelease, {0x0070}}, Z | I | N},
    {{0x6B39, kAnyRelease, {0x0071}}, Z | R | I},
    {{0x5C17, kAnyRelease, {0x0002}}, Z},
    {{0x5C17, 0x0200, {0x6A02}}, Z | kZTR192 | kRequestsStreaming},
    {{0x5C17, kAnyRelease, {0x0003, 0xAFFE, 0xD064, 0xDA01, 0xFF01, 0xFF4D, 0xFFDD}}, Z | B},
    {{0x5C17, kAnyRelease, {0x0014, 0x5B01}}, Z | R | I},
    {{0x5C17, kAnyRelease, {0xA192}}, Z | kRegularMidi | kRequestsStreaming},
    {{0x5C17, kAnyRelease, {0xCF00}}, Z | R | B},
    {{0x5C17, kAnyRelease, {0xFFAD, 0xFFD2, 0xFFDB}}, Z | B | N},
    {{0x4E82, kAnyRelease, {0x800E, 0x8021}}, Z | R | N},
    {{0x4E82, kAnyRelease, {0x800F, 0x8017, 0x8020, 0x8025, 0x8030, 0x8035}}, Z | R | I},
    {{0x4E82, kAnyRelease, {0x801E}}, Z | I | N},
    {{0x4E82, kAnyRelease, {0x8034}}, Z | R | I | N},
    {{0x57D6, kAnyRelease, {0x1005, 0x1006, 0x1009, 0x100A, 0x1019, 0x1037}}, Z | R | B | N},
    {{0x7C42, kAnyRelease, {0x0018, 0x0019}}, Z | R | I},
    {{0x7C42, kAnyRelease, {0x001A}}, Z | R | I | N},
    {{0x43C7, kAnyRelease, {0x7011}}, Z | N},
    {{0x43C7, kAnyRelease, {0x7021, 0x7022}}, Z | R | N},
    {{0x6D2A, kAnyRelease, {0x0102, 0x0103}}, Z | R | B},
    {{0x58F3, kAnyRelease, {0x0010}}, Z | R | I | N},
    {{0x58F3, kAnyRelease, {0x207F}}, Z | I},
    {{0x74E5, kAnyRelease, {0x0020, 0x0021}}, Z | N},
    {{0x3D58, kAnyRelease, {0x4002}}, Z | R | I | N},
    {{0x3A6E, kAnyRelease, {0x0111}}, Z | R | B},
    {{0x6F1D, kAnyRelease, {0x0034}}, Z | N},
    {{0x68D1, kAnyRelease, {0x100A}}, Z | N},
    {{0x3F2C, kAnyRelease, {0x0030}}, Z | I | N},
    {{0x39B4, kAnyRelease, {0x005C}}, Z | B},
};

// ---- device-specific data; a device may match several rows.

struct SpecificRow {
    // Rows apply in table order: a later delay or channel count replaces an earlier one, while
    // clock sources and the high-speed need only add up.
    KVDeviceRow device;
    int32_t postConfigDelay;  // -1: not set by this row
    uint8_t clockSources;     // bit n: clock source n
    bool needsHighSpeed;
    int32_t readInputs;  // -1: not set by this row
    int32_t readOutputs;
};

// Product 0x8035 of vendor 0x4E82 matches three rows and ends with a delay of 100 ms, clock
// sources 0 and 1, and the high-speed need.
constexpr SpecificRow kSpecificRows[] = {
    {{0x4E82, kAnyRelease, {0x8021, 0x8020, 0x8035, 0x8041, 0x8048, 0x8034}}, 100, 0, false, -1, -1},
    {{0x5C17, kAnyRelease, {0x5B01}}, 600, 0b011, false, -1, -1},
    {{0x4E82, kAnyRelease, {0x800F, 0x8020, 0x8035}}, -1, 0b011, false, -1, -1},
    {{0x7C42, kAnyRelease, {0x0018, 0x0019}}, -1, 0b011, false, -1, -1},
    {{0x3A6E, kAnyRelease, {0x0111}}, -1, 0b011, false, -1, -1},
    {{0x4E82, kAnyRelease, {0x8017, 0x8030}}, -1, 0b011, true, -1, -1},
    {{0x4E82, kAnyRelease, {0x801E, 0x8034, 0x8035}}, -1, 0, true, -1, -1},
    {{0x4E82, kAnyRelease, {0x8040, 0x8046, 0x8041, 0x8048}}, -1, 0, false, 2, 2},
};

}  // namespace

// Because this is noexcept, a null result makes the new expression skip the constructor and yield
// null, which the creator must test.
void* KVDevice::operator new(size_t size) noexcept {
    return IOMalloc(size);
}
// IOFree needs the size that was allocated; the virtual destructor makes `size` that of the
// complete object, even when deleted through a base pointer.
void KVDevice::operator delete(void* block, size_t size) noexcept {
    IOFree(block, size);
}

KVDevice::KVDevice(KVKernelDeviceTEMBRAORVEX& service) : m_cKernelDevice(service) {
    // Bulk input lands here before the real-time thread decodes it.
    mDMAAudioInBuffer = IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, kDMAAudioInSize,
                                                              kDMAAudioInSize);
    // Without the buffer mDMAAudioInBytes stays null; construction itself reports no failure.
    if (mDMAAudioInBuffer) mDMAAudioInBytes = static_cast<uint8_t*>(mDMAAudioInBuffer->getBytesNoCopy());
    init();
    for (int i = 0; i < kBulkIRPs; ++i) {
        mBulkInIRP[i].init(this);
        mBulkOutIRP[i].init(this);
    }
    for (IOSimpleLock*& lock : mBulkQueueLock) lock = IOSimpleLockAlloc();
    mIsocIn.init();
    mIsocOut.init();
    mIsocOutKeepAlive.init();
    mIsocInFeedback.init();
    mWQ.init(this);
    for (uint16_t& r : KT580Registers) r = 0xFFFF;
    mbReadChannelsChanged = 0;
}

// The order matters. The real-time thread can queue bulk transfers that are owed, so it ends
// before bulkAudioStop waits for those in flight; the request blocks, mix buffer and queue locks
// go only after that, since completions use them.
KVDevice::~KVDevice() {
    KVIOTrace trace("KVDevice::~KVDevice", this);
    mRTThread.term();
    mWQ.term();
    // Bulk completions still to come call into this object: it outlives them.
    bulkAudioStop(true);
    storeSettings();
    mConfigurations.deleteAll();
    terminate();
    // The feedback ring ends last; then the bulk transport's buffers.
    mIsocInFeedback.term();
    for (int i = 0; i < kBulkIRPs; ++i) {
        mBulkInIRP[i].term();
        mBulkOutIRP[i].term();
    }
    // Must be the size the buffer was allocated with.
    if (mDmaOutBufer) IOFree(mDmaOutBufer, kDmaOutBuferSize);
    mDmaOutBufer = nullptr;
    for (IOSimpleLock*& lock : mBulkQueueLock) {
        if (lock) IOSimpleLockFree(lock);
        lock = nullptr;
    }
    // mDMAAudioInBytes points into this buffer and is void from here on.
    if (mDMAAudioInBuffer) mDMAAudioInBuffer->release();
    mDMAAudioInBuffer = nullptr;
    mDMAAudioInBytes = nullptr;
}

// Call it once per object: it allocates mAPIDeviceInfo without giving up an earlier block. A
// failed allocation leaves null, which buildInternalAPIDeviceInfo reports as false.
void KVDevice::init() {
    mAPIDeviceInfo = static_cast<APIDeviceInfo*>(IOMalloc(kAPIDeviceInfoSize));
    if (mAPIDeviceInfo) std::memset(mAPIDeviceInfo, 0, kAPIDeviceInfoSize);
    m_pDriverData = nullptr;
    mpDriverSM = nullptr;
    mHALVersion = 0;
    mNumHubs = 0;
    mHogID = -1;
    mbStoredControlsValid = 0;
    m_uCurrentBusFrame = 0;
    m_uLastServicedBusFrame = 0;
}

QsWqExtData* KVDevice::getWqExtData() {
    return mpDriverSM ? &mWqExtData : &globDummyWqExtData;
}

// The log line tells that a caller came before the driver block existed and is working on the
// shared dummy.
QsChannelSettings* KVDevice::getCurrentSettings() {
    if (mpDriverSM) return &mCurrentSettings;
    IOLog("USB: %s\n", "getCurrentSettings returns globDummyQsChannelSettings");
    return &globDummyQsChannelSettings;
}

KVConfigurationDescriptor* KVDevice::getConfigurationDescriptor(int index) const {
    return static_cast<KVConfigurationDescriptor*>(mConfigurations.atPos(index));
}

// The count comes from the device descriptor, not from what was parsed. If a device claims three
// configurations and the third has no parsed descriptor, the count stays 3 and the third record
// stays zero from the memset.
void KVDevice::getAPIDeviceInfo(APIDeviceInfo& info) const {
    std::memset(&info, 0, sizeof info);
    info.m_uVendorID = mDevDesc.idVendor;
    info.m_uProductID = mDevDesc.idProduct;
    info.m_uRelease = mDevDesc.bcdDevice;
    uint8_t count = mDevDesc.bNumConfigurations;
    // The device supplies this number; the limit keeps the loop inside m_cConfigurations.
    if (count > kAPIMaxConfigurations) count = kAPIMaxConfigurations;
    info.m_uNumConfigurations = count;
    for (uint8_t i = 0; i < count; ++i)
        if (const KVConfigurationDescriptor* configuration = getConfigurationDescriptor(i))
            configuration->getAPIConfigInfo(info.m_cConfigurations[i], getVIDPID());
}

bool KVDevice::buildInternalAPIDeviceInfo() {
    if (!mAPIDeviceInfo) return false;
    getAPIDeviceInfo(*mAPIDeviceInfo);
    return true;
}

// Keeps the controls only, not the stream settings, and takes them from the kernel's own copy.
void KVDevice::storeSettings() {
    if (!mpDriverSM) return;
    mStoredControls = mCurrentControls;
    mbStoredControlsValid = 1;
}

// The counts go to mDeviceSpecific even before the device has started; the current settings
// follow, and are published, only once the driver block exists.
void KVDevice::setReadChannels(int inputs, int outputs) {
    IOLog("USB: %s %d %d\n", "Old input and output channel count to", mDeviceSpecific.mReadNumInputs,
          mDeviceSpecific.mReadNumOutputs);
    mDeviceSpecific.mReadNumInputs = inputs;
    mDeviceSpecific.mReadNumOutputs = outputs;
    chooseOutMixer();
    if (mpDriverSM) {
        mCurrentSettings.iInChannels = uint32_t(inputs);
        mCurrentSettings.iOutChannels = uint32_t(outputs);
        publishSettings();
    }
    // A running stream still works with the old counts, so the change is flagged for its input
    // completion; a stopped one needs no flag.
    if (m_bStreamingStarted) mbReadChannelsChanged = 1;
    IOLog("USB: %s %d %d\n", "Setting new input and output channel count to", inputs, outputs);
}

void KVDevice::initDeviceSpecificData() {
    // Starting from zero keeps a repeated call from carrying over bits and counts of an earlier
    // pass.
    mDeviceSpecific = DeviceSpecificData{};
    forEachMatchingRow(kSpecificRows, getVIDPID(), [this](const SpecificRow& row) {
        if (row.postConfigDelay >= 0) mDeviceSpecific.mPostConfigDelay = row.postConfigDelay;
        // 0b011 enables sources 0 and 1 and leaves source 2 at 0.
        for (int source = 0; source < 3; ++source)
            if (row.clockSources & (1u << source)) mDeviceSpecific.mCanClockSource[source] = 1;
        if (row.needsHighSpeed) mDeviceSpecific.mNeedsHighSpeed = 1;
        if (row.readInputs >= 0) mDeviceSpecific.mReadNumInputs = row.readInputs;
        if (row.readOutputs >= 0) mDeviceSpecific.mReadNumOutputs = row.readOutputs;
    });
    IOLog("USB: %s %d %d %d\n", "mDeviceSpecific->", mDeviceSpecific.mReadNumInputs,
          mDeviceSpecific.mReadNumOutputs, mDeviceSpecific.mPostConfigDelay);
}

// A device without a row gets 0, so every family question about it is answered with false.
uint32_t KVDevice::familyFlags() const {
    uint32_t flags = 0;
    forEachMatchingRow(kFamilyRows, getVIDPID(), [&flags](const FamilyRow& row) { flags |= row.flags; });
    return flags;
}

bool KVDevice::isZentropeCompatible() const {
    return familyFlags() & kZentrope;
}
bool KVDevice::isZentropeCompatibleWithRawMidi() const {
    return familyFlags() & kRawMidi;
}
bool KVDevice::isZentropeCompatibleWithRegularMidi() const {
    return familyFlags() & kRegularMidi;
}
// The speed counts as well as the row: a listed device attached at full speed is not treated as
// bulk. The mixed bulk and isochronous test below works the same way.
bool KVDevice::isKorvaneBulkDevice() const {
    return mbIsUSB2Device && (familyFlags() & kBulk);
}
bool KVDevice::isKorvaneBulkInIsocOutDevice() const {
    return mbIsUSB2Device && (familyFlags() & kBulkInIsocOut);
}
// Also depends on the current configuration: it turns true only while both bulk pipes are chosen.
bool KVDevice::isPureBulkDevice() const {
    return isKorvaneBulkDevice() && m_pcBulkInPipe && m_pcBulkOutPipe;
}
bool KVDevice::wqHasNoDigital() const {
    return familyFlags() & kNoDigital;
}
bool KVDevice::isZTR192Compatible() const {
    return familyFlags() & kZTR192;
}
bool KVDevice::canHandleRequestsWhileStreaming() const {
    return familyFlags() & kRequestsStreaming;
}
bool KVDevice::setFreqOnOutPipe() const {
    return familyFlags() & kFreqOnOutPipe;
}

// Only answers the question; resetting the hog owner, which the log line speaks of, is left to the
// caller.
bool isProcessAlive(int pid) {
    if (proc_t process = proc_find(pid)) {
        // proc_find returns the process with a reference, which must be dropped on this path.
        proc_rele(process);
        return true;
    }
    IOLog("Process %d (0x%x) is dead reset hog owner\n", pid, unsigned(pid));
    return false;
}
