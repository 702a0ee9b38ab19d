/*
 * Brings a kernel-extension audio service up as a HAL device, answers the host's format and buffer
 * questions, and takes the device down again. The way in is init: it starts the IO thread, copies
 * texts and the device description from the kernel, lets one process configure the hardware, and
 * only then sets channel counts, frame size and IO buffers. The way out is closeDevice, which
 * detaches the stream before it lets memory go. Buffers and ring mappings the IO thread may still
 * use are parked and freed later by releaseRetired. Kernel requests share one dispatch block, so
 * filling it, sending and reading the answer happen under one RequestLock.
 */
#include "KVOSXDevice.h"

#include <mach/mach.h>
#include <mach/mach_time.h>
#include <sys/sysctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <new>

#include <FWUpdaterDetection.h>

#include "DbgPrint.h"
#include "DeviceManagerClient.h"
#include "IOProcEntry.h"
#include "IntSpinLock.h"
#include "KVIORegistryPrefs.h"
#include "OSXAsioRegistry.h"
#include "OSXDeviceManager.h"

namespace {

// A text of the driver block, which any process may write: read within its
// 256 bytes, whatever is there.
KVString blockText(const char (&text)[kDriverSMTextSize]) {
    // At most 255 bytes are taken and the last byte is forced to 0, so a text without a terminator
    // still ends inside the copy. The string is built from the copy because another process may
    // change the block meanwhile.
    char copy[kDriverSMTextSize];
    std::memcpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    return KVString(copy);
}

// The text must be in upper case, since the name it is compared with has been uppercased. A match
// at position 0 counts as found.
bool contains(const KVString& upper, const char* text) {
    return upper.match(text) >= 0;
}

// Host kinds the device names itself by: the last match wins.
struct HostKindRule {
    const char* text;
    SInt32 kind;
    const char* line;
};
// The texts are cut to what a process name can hold: MAXCOMLEN is 16, and "PRO TOOLS EXPRES" is
// exactly 16 characters, so a longer text here could never match.
constexpr HostKindRule kHostKinds[] = {
    {"SERATO DJ", 14, "Serato DJ DETECTED"},
    {"ITCH", 13, "Serato ITCH DETECTED"},
    {"PRO TOOLS EXPRES", 15, "Avid Pro Tools Express DETECTED"},
    {"TRAKTOR", 16, "Traktor DETECTED"},
};
constexpr SInt32 kOtherHost = 17;

// The processes that configure an unconfigured device.
constexpr const char* kCandidates[] = {"LOGINWINDOW", "SYSTEMUISERVER", "USEREVENTAGENT"};

// Other vendors' devices whose name is the product text (this product takes
// no row).
struct NamedByProduct {
    uint16_t vendor;
    uint16_t product;
};
constexpr NamedByProduct kNamedByProduct[] = {{0x71A6, 0x0420}, {0x71A6, 0x0223}, {0x71A6, 0x07AF}};

// Other vendors' steps of init (this product takes none): the mixer set-up
// after the elected process's configuration, and the mode query after the
// wait for the configuration.
enum class InitStep : uint8_t { MixerValues, ChannelMode };
struct InitStepRow {
    uint16_t vendor;
    uint16_t product;
    InitStep step;
};
constexpr InitStepRow kInitSteps[] = {
    {0x4E82, 0x8048, InitStep::MixerValues},
    {0x4E82, 0x8046, InitStep::MixerValues},
    {0x4E82, 0x8041, InitStep::ChannelMode},
};

// Step and device must match in the same row; a device listed for one step does not thereby take
// the other.
bool takesInitStep(const KVOSXDevice& device, InitStep step) {
    for (const InitStepRow& row : kInitSteps)
        if (row.step == step && device.isDevice(row.vendor, row.product)) return true;
    return false;
}

// The mixer word and monitor knob when none are stored.
constexpr unsigned short kDefaultAnalogInState = 12;
constexpr unsigned short kDefaultMonMixPos = 14199;
constexpr unsigned short kStereoMixBit = 0x40;
// The mode query waits for the device to settle after the configuration.
constexpr useconds_t kChannelModeDelayUs = 200000;

constexpr uint32_t kHALVersion = 0x03020000;
// 100 checks of 500000 microseconds each: a process waits at most about 50 seconds for the
// configuration.
constexpr int kConfiguredChecks = 100;
constexpr useconds_t kConfiguredCheckUs = 500000;

}  // namespace

void releaseAllDevices(KVCollection& list, std::mutex& lock) {
    std::vector<KVOSXDevice*> devices;
    {
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i < list.count(); ++i) {
            auto* device = static_cast<KVOSXDevice*>(list.atPos(i));
            // This reference is taken before removeAll drops the list's own, so no device can end
            // while the lock is held. The loop after the block gives it back, and that may be the
            // last one.
            device->incReferences();
            devices.push_back(device);
        }
        list.removeAll();
    }
    for (KVOSXDevice* device : devices) device->decReferences();
}

KVOSXDevice::KVOSXDevice(AudioHardwarePlugInRef plugIn, DeviceManagerClient* client, io_service_t service,
                         OSXDeviceManager* manager)
    : DriverConnection(service),
      OSXUserThread(63),
      mpAudioSM_In(nullptr),
      mpAudioSM_Out(nullptr),
      m_cInputLatency(this, ePropTypeUInt32),
      m_cOutputLatency(this, ePropTypeUInt32),
      m_cBufferSize(this, ePropTypeUInt32),
      m_uDefaultBufferSize(256),
      m_uPendingBufferSize(0),
      m_uHardwareState(0),
      m_cDeviceInfo(),
      m_cTrueChannels(),
      m_cReportedChannels(),
      m_cRequestedChannels(),
      m_uPendingChangeDirection(0),
      m_uFormatFlags{kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat},
      m_uFormatIDs{kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM},
      m_iFormatReentrancy(0),
      mpRegistry(nullptr),
      m_iHogProcess(-1),
      m_uInterestNotification(0),
      m_bRunningSomewhere(false),
      m_bRunningStream(false),
      m_aSavedFormats(),
      m_aFormatsBefore(),
      m_pRegistryPrefs(nullptr),
      m_bDeviceOpen(false),
      m_iStartedIOProcs(0),
      mNullIOProcStartStopCount(0),
      m_iStateLock(0),
      m_bStartingStream(false),
      m_cIOProcSettingsA(),
      m_cIOProcSettingsB(),
      m_uDeviceID(0),
      m_uInStreamID(0),
      m_uOutStreamID(0),
      m_uThreadState(0),
      m_bThreadAlive(false),
      m_uIOThread(nullptr),
      m_bRebuildBuffers(false),
      m_pPlugIn(plugIn),
      m_pClient(client),
      m_pDeviceManager(manager),
      m_cTiming(),
      m_uOutputWriteAhead(0),
      m_bCodecInput{false, false},
      m_uMixerMode(0),
      m_iHostKind(kOtherHost) {
    mAudioBufferIn.init();
    mAudioBufferOut.init();
    int32_t hog = -1;
    // A failed read counts as no hog owner (-1), whatever the call left in the variable.
    m_iHogProcess = getHogID(hog) ? hog : -1;
    if (m_pDeviceManager && m_pDeviceManager->getClientAppType() == OSXDeviceManager::kClientITunes)
        m_uDefaultBufferSize = 1024;
    // The size stays 0 until init calls setFrameSize with the default chosen above.
    m_cBufferSize.set(0, true);
    // With the usual default of 256 this passes 256, 256 and 512; for the iTunes client type it is
    // 1024, 1024 and 2048.
    m_cTiming.init(44100, m_uDefaultBufferSize, m_uDefaultBufferSize, 2 * m_uDefaultBufferSize);
}

KVOSXDevice::~KVOSXDevice() {
    KVIOTrace trace("KVOSXDevice::~KVOSXDevice", this);
    if (!mpRegistry) std::printf("~KVOSXDevice mpRegistry null!!!\n");
    trace.trace("~KVOSXDevice: closeDevice(true)");
    // The properties are read one last time before closeDevice changes the device's state. The
    // pointer is null when init never got as far as creating the object or the allocation failed.
    if (m_pRegistryPrefs) {
        m_pRegistryPrefs->update();
        m_pRegistryPrefs->writeProperties();
    }
    closeDevice(true);
    releaseInterestNotification();
    removeAllIOProcs();
    // closeDevice leaves parked memory alone while the IO thread is still marked alive, so
    // whatever remains goes here. It has to happen in this body, because unmapping needs the
    // connection, a base class that is destroyed afterwards.
    releaseRetired();
    delete mpRegistry;
    mpRegistry = nullptr;
    delete m_pRegistryPrefs;
    m_pRegistryPrefs = nullptr;
}

// --- life

bool KVOSXDevice::init() {
    // A false return leaves everything built so far in place; the destructor stops the thread and
    // frees the registry and the preferences.
    KVIOTrace trace("KVOSXDevice::init", this);
    mpRegistry = new (std::nothrow) OSXAsioRegistry("TEMBRAORVEX.usbsettings");
    if (!mpRegistry) return false;

    m_iHostKind = kOtherHost;
    char name[MAXCOMLEN + 1] = {};
    if (!GetProcessNameFromPID(getpid(), name)) syslog(LOG_WARNING, "Could not get process name");
    syslog(LOG_WARNING, "CurrentprocessName is %s", name);
    DbgPrint("HAL: %s %s", "CurrentprocessName is", name);
    KVString upper(name);
    upper.uppercase();
    for (const HostKindRule& rule : kHostKinds) {
        if (!contains(upper, rule.text)) continue;
        m_iHostKind = rule.kind;
        DbgPrint("HAL: %s\n", rule.line);
    }
    // Only a candidate may take part in the election in electAndWait; any other process just waits
    // there for the result.
    bool candidate = false;
    for (const char* c : kCandidates) candidate = candidate || contains(upper, c);
    if (candidate) DbgPrint("HAL: %s %s", "Good candidate:", name);
    const bool writesMirror = contains(upper, "COREAUDIOD_FIXME");
    if (writesMirror) DbgPrint("HAL: %s\n", "COREAUDIOD DETECTED, can read and write prefs!");
    m_pRegistryPrefs = new (std::nothrow) KVIORegistryPrefs(writesMirror);

    if (!openDevice()) {
        syslog(LOG_WARNING, "Could not open device - exit");
        return false;
    }
    // Tested before the IO thread exists and before any configuration is requested, so nothing has
    // to be undone at this point.
    if (fwUpdaterActive()) return false;

    // The semaphore has to exist before the thread starts, since it carries both the start wait
    // below and the end wait in stopIOThread.
    if (!m_cTreadStartStopSemaphore.create()) {
        syslog(LOG_WARNING, "Can't create semaphore - exit");
        return false;
    }
    // Set before the start, so that unmapSharedMemory and closeDevice treat the thread as a user
    // of the memory from its first instruction. It is cleared again on failure, otherwise
    // stopIOThread would wait 3 seconds for a thread that never ran.
    m_bThreadAlive = true;
    if (!threadStart()) {
        m_bThreadAlive = false;
        syslog(LOG_WARNING, "Can't start thread - exit");
        return false;
    }
    syslog(LOG_WARNING, "before m_cTreadStartStopSemaphore.wait");
    // This wait has no time limit. It also uses up the start signal; if that were left in the
    // semaphore, the wait in stopIOThread would return at once.
    m_cTreadStartStopSemaphore.wait();
    syslog(LOG_WARNING, "after m_cTreadStartStopSemaphore.wait");

    // The shared block is known to be mapped from here on, because openDevice fails without it.
    m_sVendorName = blockText(m_pDriverSM->mVendorText);
    m_sDeviceName = blockText(m_pDriverSM->mDeviceName);
    // Host kinds 13 to 16 keep the plain name. On release 13, for example, kind 17 gets the suffix
    // and kind 16 does not.
    if (GetMacOSRelease() > 12 && (m_iHostKind < 13 || m_iHostKind > 16)) m_sDeviceName += " (Bit Accurate)";
    m_sDeviceUID = blockText(m_pDriverSM->mDeviceUID);
    trace.trace("copy apideviceinfo");
    syslog(LOG_WARNING, "UID= %s", m_sDeviceUID.getCharPointer());

    if (!copyDeviceInfo(trace)) return false;

    // A matching row replaces the whole name, including the suffix added above, and its own suffix
    // is added without regard to the host kind.
    for (const NamedByProduct& row : kNamedByProduct) {
        if (!isDevice(row.vendor, row.product)) continue;
        DbgPrint("HAL: %s\n", "********* MODIFY DEVICE NAME **********");
        m_sDeviceName = blockText(m_pDriverSM->mProductText);
        if (GetMacOSRelease() > 12) m_sDeviceName += "_Bit_Accurate";
    }

    m_bRunningSomewhere = isRunningSomewhere();
    m_bRunningStream = false;
    {
        // The lock ends with this block, ahead of the election, whose wait can last many seconds
        // and which sends requests of its own.
        RequestLock lock(*this);
        setPayloadWord(0, kHALVersion);
        callDriver(HALRequest::Reg_SetHALversion);
    }

    // The flag lies in memory shared between processes and can change at any moment, hence the
    // atomic load here and again after the wait.
    if (std::atomic_ref<uint32_t>(m_pDriverSM->cDriverConfigData.bIsConfigured).load() == 0)
        electAndWait(candidate, trace);
    if (takesInitStep(*this, InitStep::ChannelMode)) initChannelMode();
    // Running out of time does not fail init: it goes on with the settings as the block then holds
    // them.
    if (std::atomic_ref<uint32_t>(m_pDriverSM->cDriverConfigData.bIsConfigured).load() == 0)
        trace.trace("m_pDriverSM->cDriverConfigData.bIsConfigured is false");

    // Read only after the election, because the configuring process writes mCurrentSettings in
    // usbConfigureDevice; an earlier copy could hold the values from before the configuration.
    m_cTrueChannels = m_pDriverSM->mCurrentSettings;
    updateChannelsToReport(m_cReportedChannels, m_cTrueChannels);
    m_uPendingChangeDirection = 0;
    m_cRequestedChannels = m_cIOProcSettingsA = m_cIOProcSettingsB = m_cTrueChannels;

    m_cInputLatency.set(0, true);
    m_cOutputLatency.set(0, true);
    m_uOutputWriteAhead = 880;
    m_uPendingBufferSize = 0;
    if (setFrameSize(m_uDefaultBufferSize, true, true) != 0) trace.trace("setFrameSize failed");
    {
        // The lock must be let go before createIOBuffers, which takes the same mutex, and a
        // std::mutex cannot be locked twice by one thread. The old blocks go to the retired list
        // since the IO thread is already running.
        std::lock_guard<std::mutex> g(m_cBufferLock);
        mAudioBufferIn.term(&m_cRetiredBlocks);
        mAudioBufferOut.term(&m_cRetiredBlocks);
    }
    createIOBuffers();
    m_iFormatReentrancy = 0;
    return true;
}

bool KVOSXDevice::copyDeviceInfo(KVIOTrace& trace) {
    trace.trace("START GET APIDEVICEINFO");
    auto* target = reinterpret_cast<uint8_t*>(&m_cDeviceInfo);
    uint32_t remaining = sizeof(APIDeviceInfo);
    // One request per chunk, up to the first answer that is not a full 256 bytes or until the
    // structure is full. A structure of 600 bytes would arrive as 256, 256 and 88. A count of 0 or
    // above 256 copies nothing and ends the loop.
    for (uint32_t chunk = 0;; ++chunk) {
        uint32_t bytes = 0;
        bool answered;
        {
            // The answer is copied out while the lock is still held, because the next request from
            // another thread overwrites the dispatch block.
            RequestLock lock(*this);
            std::memset(&m_cDispatch, 0, sizeof m_cDispatch);
            setPayloadWord(0, chunk);
            answered = callDriver(QsRequest::Req_GetDeviceInfo);
            // The count is the kernel's answer: it says how much of the
            // payload is the description.
            if (answered) bytes = uint32_t(m_cDispatch.iReq);
            if (answered && bytes > 0 && bytes <= 256) {
                // A chunk that does not fit in the rest of the structure is refused as a whole;
                // copying it would write past m_cDeviceInfo.
                if (bytes > remaining) return false;
                std::memcpy(target + (sizeof(APIDeviceInfo) - remaining), m_cDispatch.payload, bytes);
                remaining -= bytes;
            }
        }
        if (!answered) {
            trace.trace(" GET APIDEVICEINFO failed at item", int(chunk));
            closeDevice(true);
            return false;
        }
        if (bytes != 256 || remaining == 0) break;
    }
    trace.trace("END GET APIDEVICEINFO");
    return true;
}

// Takes a place by raising the counter and steps back when someone else did so too. Say A and B
// both read 0: A raises it to 1, B to 2. B lowers it to 1 and stays out. If A's second check comes
// before that and sees 2, A lowers it to 1 and gives up; B's own step back then reaches 0, so B
// raises it to 1 again and configures.
void KVOSXDevice::electAndWait(bool candidate, KVIOTrace& named) {
    DriverConfigData& words = m_pDriverSM->cDriverConfigData;
    // The counter is shared by every process that loads a CoreAudio plug-in:
    // each change is one atomic step on it, so two candidates never both
    // go on to configure.
    std::atomic_ref<int32_t> counter(reinterpret_cast<int32_t&>(words.bIsConfiguring));
    std::atomic_ref<uint32_t> configured(words.bIsConfigured);
    named.trace("device is not configured");
    bool self = false;
    // A count above 0 means that a configuration is under way, so even a candidate only waits. A
    // process that is not a candidate gets to the wait whatever the count is.
    if (counter.load() > 0) {
        named.trace("i have to wait");
    } else if (candidate) {
        named.trace("inc m_pDriverSM->cDriverConfigData.bIsConfiguring");
        self = true;
        if (counter.fetch_add(1) + 1 != 1) {
            named.trace("some other driver also requested config");
            self = false;
            if (counter.fetch_sub(1) - 1 == 0) {
                named.trace("other driver revoked from configuring");
                counter.fetch_add(1);
                self = true;
            }
        }
    }
    if (self) {
        named.trace("check bSelfConfigure again");
        // This second look catches a candidate that raised the counter after this process had
        // already counted itself as the first.
        if (counter.load() != 1) {
            named.trace("some other driver also requested config");
            counter.fetch_sub(1);
            self = false;
        }
    }
    named.trace("Req_SetMixerMode bSelfConfigure", int(self));
    if (self) {
        if (mpRegistry) mpRegistry->loadWqExt(m_pDriverSM->mWqExtData);
        usbConfigureDevice();
        if (takesInitStep(*this, InitStep::MixerValues)) initMixerValues(named);
        // The place is held until the mixer step is done as well, so a process arriving meanwhile
        // sees a count above 0 and waits instead of configuring a second time.
        counter.fetch_sub(1);
    }
    named.trace("wait configured");
    // The elected process goes through the same wait. The loop is skipped when the flag is already
    // set, and running out of checks is only logged.
    for (int left = kConfiguredChecks; left > 0 && configured.load() == 0; --left) {
        named.trace("wait for configured state", left);
        usleep(kConfiguredCheckUs);
    }
    named.trace("end check configured", int(configured.load()));
}

void KVOSXDevice::initMixerValues(KVIOTrace& trace) {
    unsigned short mixer = kDefaultAnalogInState, knob = kDefaultMonMixPos;
    // The default is assigned again after a failed read, so that nothing the call may have left in
    // the variable is sent.
    if (!mpRegistry || !mpRegistry->getUInt16Value(mixer, CFSTR("AnalogInState")))
        mixer = kDefaultAnalogInState;
    if (!mpRegistry || !mpRegistry->getUInt16Value(knob, CFSTR("MonMixPos"))) knob = kDefaultMonMixPos;
    // The bit is cleared in a stored word too: 76 (0x4C) becomes 12, while the default of 12 does
    // not change.
    mixer &= ~kStereoMixBit;
    const uint16_t words[2] = {mixer, knob};
    plainRequest(QsRequest::Req_SetMixerValues, words, sizeof words);
    trace.trace("Init MonMixPos AnalogInState", int(knob), int(mixer));
}

void KVOSXDevice::initChannelMode() {
    usleep(kChannelModeDelayUs);
    // The cleared block sends the mixer-register byte as 0.
    uint8_t reply[3] = {0, 0, 0};
    // Without an answer the channel counts stay as the device described them.
    if (!plainRequest(HALRequest::Req_UserConfigChanged, nullptr, 0, reply, sizeof reply)) return;
    struct Mode {
        uint8_t inputs, outputs;
    };
    constexpr Mode kModes[] = {{2, 2}, {4, 6}, {6, 4}};
    // The third reply byte is used as an index into the table, so 3 and above are ignored. A value
    // of 1 selects 4 inputs and 6 outputs.
    if (reply[2] >= std::size(kModes)) return;
    const Mode mode = kModes[reply[2]];
    setModeChannels(mode.inputs, mode.outputs);
    DbgPrint("HAL: %s %d", "Req_UserConfigChanged in channel count set to:", int(mode.inputs));
}

// The first configuration's first alternate settings: outputs on interface 1,
// inputs on interface 2, as the device describes itself.
void KVOSXDevice::setModeChannels(uint8_t inputs, uint8_t outputs) {
    // Only this process's copy of the description changes, which is why the mode query is made by
    // every process and not just by the one that configures.
    APIConfigInfo& first = m_cDeviceInfo.m_cConfigurations[0];
    first.m_cInterfaces[1].m_cFormats[0].m_cStreaming.m_uNumChannels = outputs;
    first.m_cInterfaces[2].m_cFormats[0].m_cStreaming.m_uNumChannels = inputs;
}

// True means that the request was issued; whether the device really got configured is seen from
// bIsConfigured, which electAndWait watches.
bool KVOSXDevice::usbConfigureDevice() {
    KVIOTrace trace("KVOSXDevice::usbConfigureDevice()", this);
    if (!m_pDriverSM) {
        trace.trace("no driver shared memory");
        return false;
    }
    unsigned int rate = 0;
    // A stored rate of 0 is treated like a missing one, so the configuration never starts from a
    // zero frequency.
    if (!mpRegistry || !mpRegistry->getSampleRate(rate) || rate == 0) {
        DbgPrint("HAL: %s\n", "Using default 44100");
        rate = 44100;
    } else {
        DbgPrint("HAL: %s %d", "Found frequency:", int(rate));
    }
    QsChannelSettings settings{rate, 2, 16, 2, 16, 0};
    APIDeviceInfoScanResult in{}, out{};
    usbFindConfiguration(false, in, out, settings);
    // The request below goes out with a zeroed dispatch block and names no settings, so they have
    // to be in the shared block before it is sent.
    m_pDriverSM->mCurrentSettings = settings;
    trace.trace("cQsChannelSettings.iFrequency", int(settings.iFrequency));
    trace.trace("cQsChannelSettings.iInChannels", int(settings.iInChannels));
    trace.trace("cQsChannelSettings.iInResolution", int(settings.iInResolution));
    trace.trace("cQsChannelSettings.iOutChannels", int(settings.iOutChannels));
    trace.trace("cQsChannelSettings.iOutResolution", int(settings.iOutResolution));
    trace.trace("cQsChannelSettings.uConfiguration", int(settings.iConfiguration));
    RequestLock lock(*this);
    std::memset(&m_cDispatch, 0, sizeof m_cDispatch);
    callDriver(QsRequest::Req_ConfigureDevice);
    return true;
}

bool KVOSXDevice::isDeviceOpen() const {
    return ioIsOpen() && m_bDeviceOpen;
}

// Opens nothing itself: the constructor's connection is used, and this checks the shared block and
// sets the flag. The result is asked from isDeviceOpen, so a connection that did not open still
// gives false.
bool KVOSXDevice::openDevice() {
    KVIOTrace trace("KVOSXDevice::openDevice", this);
    if (isDeviceOpen()) return true;
    if (!m_pDriverSM) {
        trace.trace("openDevice: NO shared memory");
        return false;
    }
    m_bDeviceOpen = true;
    return isDeviceOpen();
}

void* KVOSXDevice::mapSharedMemory(uint32_t type, uint32_t size) {
    KVIOTrace trace("KVOSXDevice::mapSharedMemory", this);
    trace.trace("...requesting shared memory", int(type));
    if (!ioIsOpen()) return nullptr;
    vm_address_t address = 0;
    vm_size_t mapped = 0;
    const kern_return_t r =
        IOConnectMapMemory(m_uConnection, type, mach_task_self(), &address, &mapped, kIOMapAnywhere);
    if (r != KERN_SUCCESS) {
        trace.tracex("IOConnectMapMemory failed with error", int(r));
        return nullptr;
    }
    trace.traceptr1("maped atAddress is ", reinterpret_cast<void*>(address));
    // Another size means that kernel and plug-in disagree about the layout. The mapping is undone,
    // since a caller would otherwise use offsets that do not hold for it.
    if (mapped != size) {
        trace.trace("IOConnectMapMemory size mismatch", int(mapped), int(size));
        IOConnectUnmapMemory(m_uConnection, type, mach_task_self(), address);
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void KVOSXDevice::unmapSharedMemory() {
    // The addresses are noted first and the pointers cleared before anything is unmapped, so a new
    // pass of the IO thread finds null and not an address about to vanish. The type is kept with
    // each address because unmapping needs both.
    const std::pair<uint32_t, vm_address_t> maps[2] = {
        {kInputRingType, reinterpret_cast<vm_address_t>(mpAudioSM_In)},
        {kOutputRingType, reinterpret_cast<vm_address_t>(mpAudioSM_Out)}};
    std::atomic_ref<AudioSM*>(mpAudioSM_In).store(nullptr);
    std::atomic_ref<AudioSM*>(mpAudioSM_Out).store(nullptr);
    // A running IO thread may be in a pass over the rings (its IOProcs may
    // be what stops the stream): they stay mapped until it is between passes.
    const bool later = m_bThreadAlive.load();
    for (const auto& map : maps) {
        if (!map.second) continue;
        if (later) {
            std::lock_guard<std::mutex> g(m_cRetiredMapsLock);
            m_aRetiredMaps.push_back(map);
        } else if (ioIsOpen()) {
            IOConnectUnmapMemory(m_uConnection, map.first, mach_task_self(), map.second);
        }
    }
}

// May run only when no pass is using the old memory: on the IO thread between passes, or once that
// thread is gone.
void KVOSXDevice::releaseRetired() {
    m_cRetiredBlocks.freeAll();
    std::vector<std::pair<uint32_t, vm_address_t>> maps;
    {
        // The list is taken over under the lock and unmapped outside it, so no kernel call is made
        // while unmapSharedMemory might want to add an entry.
        std::lock_guard<std::mutex> g(m_cRetiredMapsLock);
        maps.swap(m_aRetiredMaps);
    }
    if (!ioIsOpen()) return;
    for (const auto& map : maps) IOConnectUnmapMemory(m_uConnection, map.first, mach_task_self(), map.second);
}

// With stopThread false, the IO thread and the IOProc list survive and only the stream, buffers
// and rings go.
void KVOSXDevice::closeDevice(bool stopThread) {
    setHardwareState(0);
    std::printf("KVOSXDevice::closeDevice, callDetach\n");
    callDetach();
    usleep(50000);
    // Set once more after the detach and the pause, so that a state another thread stored in the
    // meantime does not remain.
    setHardwareState(0);
    if (stopThread) {
        // The thread is stopped before the list is emptied and the buffers go, so that normally no
        // pass is running by then.
        stopIOThread();
        removeAllIOProcs();
    }
    {
        std::lock_guard<std::mutex> g(m_cBufferLock);
        mAudioBufferIn.term(&m_cRetiredBlocks);
        mAudioBufferOut.term(&m_cRetiredBlocks);
    }
    unmapSharedMemory();
    // stopIOThread may give up after its time limit, and with stopThread false the thread was not
    // asked to end at all. In both cases the flag is still set and the parked memory is left for
    // later.
    if (!m_bThreadAlive.load() || m_uIOThread.load() == current_thread()) releaseRetired();
    m_iStartedIOProcs = 0;
    mNullIOProcStartStopCount = 0;
    setHardwareState(0);
}

void KVOSXDevice::stopIOThread() {
    threadStop();
    // A call on the IO thread itself must not wait: the thread would be waiting for its own end
    // and lose the full 3 seconds.
    if (!m_bThreadAlive.load() || m_uIOThread.load() == current_thread()) return;
    // The result of the wait is not passed on; a caller that needs to know whether the thread has
    // gone looks at m_bThreadAlive.
    m_cTreadStartStopSemaphore.waitTimeout(3);
}

void KVOSXDevice::onRemoveEvent() {
    // Released first, so that the notification is gone before the removal starts.
    releaseInterestNotification();
    if (m_uThreadState.load() == 0) {
        // No IO thread: nothing else uses the device; it goes now.
        if (m_pDeviceManager) m_pDeviceManager->doRemoveDevice(this);
        return;
    }
    // Stored before the thread is told to stop: the ending thread has to find 1 to know that it
    // must remove the device. In the other order it could end while still reading 2.
    m_uThreadState = 1;
    threadStop();
}

void KVOSXDevice::setAudioIDs(AudioDeviceID device, AudioStreamID inputStream, AudioStreamID outputStream) {
    KVIOTrace trace("KVOSXDevice::setAudioIDs", this);
    m_uDeviceID = device;
    m_uInStreamID = inputStream;
    m_uOutStreamID = outputStream;
}

// Takes over the notification and releases the one held before; passing 0 only releases.
void KVOSXDevice::setInterestNotification(io_object_t notification) {
    releaseInterestNotification();
    m_uInterestNotification = notification;
}

void KVOSXDevice::releaseInterestNotification() {
    if (!m_uInterestNotification) return;
    IOObjectRelease(m_uInterestNotification);
    // Cleared so that a second call does nothing, as when onRemoveEvent is followed by the
    // destructor.
    m_uInterestNotification = 0;
}

bool KVOSXDevice::controlPanelHost() const {
    return m_pDeviceManager && m_pDeviceManager->IsControlPanelOrAudioSetup();
}

bool KVOSXDevice::currentRateOnly() const {
    return m_pDeviceManager && m_pDeviceManager->allowCurrentSROnly();
}

void KVOSXDevice::logLine(int priority, const char* text) {
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it is.
    syslog(priority, "%s", text);
}

// --- the HAL plug-in's variants

OSStatus KVOSXDevice::getStreamFormats(bool input, AudioStreamBasicDescription* list, uint32_t count,
                                       bool physical, uint32_t channelCap) {
    DbgPrint("HAL: %s\n", "getStreamFormats");
    if (!list) return kQsBadArgument;
    // A host limited to the current rate asks for a single entry and gets the current format, with
    // channelCap not applied.
    if (currentRateOnly() && count == 1) return getStreamFormat(input, list[0], physical, kQsNoChannelCap);
    // The count has to equal what getStreamFormatNum reports, so a change to the rules of the
    // loops below must be made there as well.
    if (count != getStreamFormatNum(input, physical)) {
        DbgPrint("HAL: %s %d\n", "numDescriptors does not match", int(count));
        return kQsBadArgument;
    }
    // Entries that the loops do not reach stay zero.
    std::memset(list, 0, sizeof(*list) * count);
    // The list is the device description's; the block only narrows it to
    // the current rate while the input is locked.
    const bool zentrope = isZentropeCompatible();
    const bool ac3 = isAC3compatible();
    uint32_t lockedRate = 0;
    const bool locked = digitalLocked(&lockedRate);
    uint32_t written = 0;
    const auto put = [&](uint32_t rate, uint32_t formatID, uint32_t flags, uint32_t channels, uint32_t bits,
                         uint32_t sampleBytes, uint32_t reserved) {
        // Keeps the list within the caller's array should the loops find more formats than were
        // counted.
        if (written >= count) return;
        AudioStreamBasicDescription& d = list[written++];
        d.mSampleRate = rate;
        d.mFormatID = formatID;
        d.mFormatFlags = flags;
        d.mFramesPerPacket = 1;
        d.mChannelsPerFrame = channels;
        d.mBitsPerChannel = bits;
        d.mBytesPerFrame = d.mBytesPerPacket = sampleBytes * channels;
        d.mReserved = reserved;
    };
    for (uint32_t rate : kQsOfferedRates) {
        if (locked && rate != lockedRate) continue;
        // Rates from 88200 up start at one channel and lower rates at two, so 96000 covers 1 to 8
        // and 44100 covers 2 to 8. A device for which isZentropeCompatible holds covers 2 to 32 at
        // every rate.
        const uint32_t first = rate >= 88200 && !zentrope ? 1 : 2;
        const uint32_t last = zentrope ? 32 : 8;
        bool found = false;
        uint32_t lastChannels = 0;
        for (uint32_t channels = first; channels <= last; ++channels)
            for (uint32_t depth : kQsCapsDepth) {
                // The last argument of scan selects the output side, hence the negation.
                if (!scan(rate, depth, channels, !input).m_bFound) continue;
                found = true;
                // The cap changes what is shown, not what is searched: with a cap of 2, a format
                // of four channels is still listed, with two.
                const uint32_t shown = channels > channelCap ? channelCap : channels;
                lastChannels = shown;
                if (physical) {
                    put(rate, kQsFormatLPCM, kAudioFormatFlagIsSignedInteger, shown, depth,
                        QsFormatsDetail::bytesOfDepth(depth), 0);
                    continue;
                }
                put(rate, kQsFormatLPCM, kAudioFormatFlagIsFloat, shown, 32, 4, 0);
                put(rate, kQsFormatLPCM, kAudioFormatFlagIsSignedInteger, shown, 32, 4, 0);
                // Virtual formats are 32 bits wide at any hardware depth, so the first depth found
                // settles the channel count. Two channels at 16 and 24 bits give two physical
                // entries, but one float and one integer virtual entry, the two that
                // virtualFormatsPerChannelCount promises.
                break;
            }
        // One entry per rate, after its PCM entries: 6 channels of 3 bytes make 18 bytes per
        // frame. The reserved field carries the channel count listed last for this rate.
        if (found && ac3) put(rate, kQsFormatAC3, 12, 6, 24, 3, lastChannels);
    }
    return 0;
}

bool KVOSXDevice::createIOBuffers() {
    // The true counts are the hardware's and the reported ones the host's; each buffer is created
    // with both and converts between the two layouts.
    if (m_pDriverSM) m_cTrueChannels = m_pDriverSM->mCurrentSettings;
    updateChannelsToReport(m_cReportedChannels, m_cTrueChannels);
    const uint32_t frames = m_cBufferSize.getUInt32();
    bool created;
    {
        std::lock_guard<std::mutex> g(m_cBufferLock);
        // Two separate results, so that a failure on the input side does not keep the output
        // buffer from being created.
        const bool in = mAudioBufferIn.create(m_cTrueChannels.iInChannels, m_cReportedChannels.iInChannels,
                                              frames, &m_cRetiredBlocks);
        const bool out = mAudioBufferOut.create(m_cTrueChannels.iOutChannels,
                                                m_cReportedChannels.iOutChannels, frames, &m_cRetiredBlocks);
        created = in && out;
    }
    // -1 (detached) indexes nothing: only a slot 0..7 is one.
    const SInt32 slot = getClientSlot();
    if (m_pDriverSM && slot >= 0 && slot < int(kDriverSMClientSlots))
        m_pDriverSM->mClients[slot].mBufferFrameSize = m_cBufferSize.getUInt32();
    updateLatencies();
    return created;
}

// The order is input virtual, input physical, output virtual, output physical; setSettingsDone
// depends on it.
void KVOSXDevice::setSettingsBegins() {
    getStreamFormat(true, m_aFormatsBefore[0], false, 128);
    getStreamFormat(true, m_aFormatsBefore[1], true, 128);
    getStreamFormat(false, m_aFormatsBefore[2], false, 128);
    getStreamFormat(false, m_aFormatsBefore[3], true, 128);
}

void KVOSXDevice::setSettingsFailed() {
    if (m_pClient) m_pClient->onFormatChanged(this);
}

void KVOSXDevice::setSettingsDone() {
    // The indexes run 0, 2, 1, 3 because the check takes both virtual formats before both physical
    // ones.
    checkReportFormatChange(m_aFormatsBefore[0], m_aFormatsBefore[2], m_aFormatsBefore[1],
                            m_aFormatsBefore[3]);
}

OSStatus KVOSXDevice::formatChangeRefusal(bool moreThanRate) {
    // A change of the rate alone always passes. Anything more is refused in state 1 as well as in
    // state 2, so a prepared stream that is not yet attached already blocks it.
    if (!moreThanRate || hardwareState() == 0) return 0;
    std::printf("HAL: ERROR QsASPlugInDevice::setStreamFormat while streaming\n");
    return kQsBusy;
}

// --- kept with the class

bool KVOSXDevice::deviceRequest(uint32_t direction, uint32_t type, uint32_t recipient, uint8_t request,
                                uint16_t value, uint16_t index, uint32_t length, void* data) {
    KVIOTrace trace(nullptr, this);
    // Null data is accepted only together with length 0, and the length may not exceed the data
    // field of the request structure.
    if (!isDeviceOpen() || length > kDeviceRequestDataSize || (length && !data)) return false;
    RequestLock lock(*this);
    std::memset(&m_cDispatch, 0, sizeof m_cDispatch);
    QS_DeviceRequest r{};
    r.length = length;
    r.wValue = value;
    r.wIndex = index;
    r.direction = direction;
    r.level = type;
    r.recipient = recipient;
    r.bRequest = request;
    if (direction == 0 && length) std::memcpy(r.data, data, length);
    std::memcpy(m_cDispatch.payload, &r, sizeof r);
    if (!callDriver(HALRequest::Req_stdOrVendorRequest)) return false;
    if (direction == 0x80) {
        // The driver answers in the same payload the request went out in, so it is read back
        // before the lock is released.
        std::memcpy(&r, m_cDispatch.payload, sizeof r);
        // The returned length comes from the driver; a reply longer than the caller's buffer is
        // not copied.
        if (r.length <= length) {
            std::memcpy(data, r.data, r.length);
            trace.trace("DEV REQUEST: returned length is ", int(r.length));
        }
    }
    return true;
}

OSStatus KVOSXDevice::doTranslateTime(const AudioTimeStamp* in, AudioTimeStamp*) {
    if (!in || !(in->mFlags & (kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid))) {
        DbgPrint(
            "HAL: %s\n",
            "KVOSXDevice::doTranslateTime the input time stamp has to have at least one of the sample or "
            "host time valid");
        return kAudioHardwareIllegalOperationError;
    }
    if (hardwareState() != 2) {
        DbgPrint("HAL: %s\n", "KVOSXDevice::doTranslateTime can't because the engine isn't running");
        return kAudioHardwareNotRunningError;
    }
    if (m_cTrueChannels.iFrequency == 0) {
        DbgPrint("HAL: %s\n", "KVOSXDevice::doTranslateTime m_cTrueChannels.iFrequency == 0");
        return kAudioHardwareNotRunningError;
    }
    return kAudioHardwareIllegalOperationError;
}

// The order here differs from m_aFormatsBefore: both virtual formats come first, then both
// physical ones, with input ahead of output in each pair.
void KVOSXDevice::saveStreamFormats() {
    getStreamFormat(true, m_aSavedFormats[0], false, kQsNoChannelCap);
    getStreamFormat(false, m_aSavedFormats[1], false, kQsNoChannelCap);
    getStreamFormat(true, m_aSavedFormats[2], true, kQsNoChannelCap);
    getStreamFormat(false, m_aSavedFormats[3], true, kQsNoChannelCap);
}

int KVOSXDevice::get_kern_max_proc() {
    int name[2] = {CTL_KERN, KERN_MAXPROC};
    int value = 0;
    size_t size = sizeof value;
    // An answer of an unexpected size is treated like a failed call, since the integer would not
    // hold a complete value.
    if (sysctl(name, 2, &value, &size, nullptr, 0) != 0 || size != sizeof value) return 100;
    return value;
}

uint32_t KVOSXDevice::hardwareState() const {
    // The field is a plain integer because the shared device logic uses it by name, so the atomic
    // access is made here and in setHardwareState.
    return std::atomic_ref<const uint32_t>(m_uHardwareState).load();
}

void KVOSXDevice::setHardwareState(uint32_t state) {
    std::atomic_ref<uint32_t>(m_uHardwareState).store(state);
}

OSStatus KVOSXDevice::getStreamConfiguration(bool input, AudioBufferList* list) {
    if (!list) return kQsError;
    // Held so that channel count and byte size come from the same buffer and not from either side
    // of a replacement.
    std::lock_guard<std::mutex> g(m_cBufferLock);
    const AudioIOBuffer& b = input ? mAudioBufferIn : mAudioBufferOut;
    list->mNumberBuffers = b.mList.mNumberBuffers;
    list->mBuffers[0].mNumberChannels = b.clientChannels();
    list->mBuffers[0].mDataByteSize = b.clientBytes();
    list->mBuffers[0].mData = nullptr;
    return 0;
}

AudioIOBuffer KVOSXDevice::ioBuffer(bool input) {
    // The lock covers the copying only; afterwards the caller works on its own copy while the
    // member may be replaced.
    std::lock_guard<std::mutex> g(m_cBufferLock);
    return input ? mAudioBufferIn : mAudioBufferOut;
}

Float32 KVOSXDevice::decibelsToScalar(bool input, uint32_t channel, Float32 dB) {
    if (!canVolume(input, channel)) return dB;
    // Channel 0 uses the first row, the same as channel 1; channel 2 uses the second.
    const int16_t* v = controlsEndpoint(input)->aVolumes[channel ? channel - 1 : 0];
    const int lo = v[kXsVolumeMin], hi = v[kXsVolumeMax];
    if (hi <= lo) return dB;
    // Must come before the limits below: comparisons with a value that is not a number are false,
    // so it would pass through both.
    if (!(dB == dB)) return 0.0f;  // not a number
    // The stored limits are in steps of 1/256 dB. With a minimum of -12800 (-50 dB) and a maximum
    // of 0, a value of -25 dB gives (-6400 + 12800) / 12800 = 0.5. Values outside the range end at
    // 0 or 1.
    const double scalar = (double(dB) * 256.0 - lo) / double(hi - lo);
    return Float32(scalar < 0 ? 0 : scalar > 1 ? 1 : scalar);
}
