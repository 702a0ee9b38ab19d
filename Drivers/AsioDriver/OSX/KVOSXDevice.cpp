#include "KVOSXDevice.h"

#include <unistd.h>

#include <cstdio>

#include "KVHALPending.h"
#include "KVIOTrace.h"
#include "OSXDeviceManager.h"

namespace {

int64_t pending(KVHALPending::Op op, const KVOSXDevice* device, bool isInput = false, uint32_t selector = 0) {
    return KVHALPending::call({op, device, device->getAudioDeviceID(), 0, isInput, selector});
}

}  // namespace

KVOSXDevice::KVOSXDevice(AudioHardwarePlugInRef plugIn, DeviceManagerClient* client, io_service_t service,
                         OSXDeviceManager* manager)
    : DriverConnection(service),
      m_uInterestNotification(0),
      m_bDeviceOpen(false),
      m_bStartingStream(false),
      m_uDeviceID(0),
      m_uInStreamID(0),
      m_uOutStreamID(0),
      m_uThreadState(0),
      m_pPlugIn(plugIn),
      m_pClient(client),
      m_pDeviceManager(manager) {}

KVOSXDevice::~KVOSXDevice() {
    KVIOTrace trace("KVOSXDevice::~KVOSXDevice", this);
    trace.trace("~KVOSXDevice: closeDevice(true)");
    closeDevice(true);
    releaseInterestNotification();
}

bool KVOSXDevice::init() {
    KVIOTrace trace("KVOSXDevice::init", this);
    return openDevice();
}

bool KVOSXDevice::isDeviceOpen() const {
    return ioIsOpen() && m_bDeviceOpen;
}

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

void KVOSXDevice::closeDevice(bool) {
    std::printf("KVOSXDevice::closeDevice, callDetach\n");
    callDetach();
    usleep(50000);
}

void KVOSXDevice::onRemoveEvent() {
    releaseInterestNotification();
    if (m_uThreadState.load() == 0) {
        // No IO thread: nothing else uses the device; it goes now.
        if (m_pDeviceManager) m_pDeviceManager->doRemoveDevice(this);
        return;
    }
    m_uThreadState = 1;
}

void KVOSXDevice::setAudioIDs(AudioDeviceID device, AudioStreamID inputStream, AudioStreamID outputStream) {
    KVIOTrace trace("KVOSXDevice::setAudioIDs", this);
    m_uDeviceID = device;
    m_uInStreamID = inputStream;
    m_uOutStreamID = outputStream;
}

void KVOSXDevice::setInterestNotification(io_object_t notification) {
    releaseInterestNotification();
    m_uInterestNotification = notification;
}

void KVOSXDevice::releaseInterestNotification() {
    if (!m_uInterestNotification) return;
    IOObjectRelease(m_uInterestNotification);
    m_uInterestNotification = 0;
}

void KVOSXDevice::ServiceInterestCallback(void* refCon, io_service_t, uint32_t messageType, void*) {
    auto* device = static_cast<KVOSXDevice*>(refCon);
    if (device) pending(KVHALPending::Op::StateChange, device, false, messageType);
}

bool KVOSXDevice::addIOProc(AudioDeviceIOProc, void*) {
    return pending(KVHALPending::Op::AddIOProc, this) != 0;
}

bool KVOSXDevice::removeIOProc(AudioDeviceIOProc) {
    return pending(KVHALPending::Op::RemoveIOProc, this) != 0;
}

AudioDeviceIOProcID KVOSXDevice::addIOProcID(AudioDeviceIOProc proc, void*) {
    return pending(KVHALPending::Op::AddIOProcID, this) != 0 ? proc : nullptr;
}

bool KVOSXDevice::removeIOProcID(AudioDeviceIOProcID) {
    return pending(KVHALPending::Op::RemoveIOProcID, this) != 0;
}

bool KVOSXDevice::onDeviceStartProcOrID(AudioDeviceIOProcID) {
    return pending(KVHALPending::Op::StartProcOrID, this) != 0;
}

bool KVOSXDevice::onDeviceStopProcOrID(AudioDeviceIOProcID) {
    return pending(KVHALPending::Op::StopProcOrID, this) != 0;
}

OSStatus KVOSXDevice::onDeviceGetCurrentTime(AudioTimeStamp*) {
    return OSStatus(pending(KVHALPending::Op::GetCurrentTime, this));
}

OSStatus KVOSXDevice::getStreamFormat(bool input, AudioStreamBasicDescription* description, bool physical,
                                      UInt32 channelCap) {
    if (!description) return OSStatus(0xE00002C2);
    const int64_t channels = pending(KVHALPending::Op::StreamFormat, this, input, physical ? 1 : 0);
    *description = AudioStreamBasicDescription{};
    description->mChannelsPerFrame = UInt32(channels) < channelCap ? UInt32(channels) : channelCap;
    return 0;
}
