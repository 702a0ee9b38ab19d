// The service's smaller operations on the USB device and its bus: port
// reset, the USB Audio Class sampling frequency of an endpoint, bandwidth and
// the current frame number.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBController.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <IOKit/usb/IOUSBPipe.h>

#include <KVDevice.h>
#include <KVDeviceFamily.h>
#include <KVIOTrace.h>
#include <KVPipeDescriptor.h>
#include <USBMidiDevice.h>

#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

// USB Audio Class: GET_CUR / SET_CUR of an endpoint's sampling frequency control.
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kSetCur = 0x01;
constexpr uint16_t kSamplingFrequencyControl = 0x0100;
// The rate travels as a 24-bit little-endian number, so 16777215 is the largest value that fits.
constexpr uint32_t kFrequencyBytes = 3;
constexpr int kFrequencyRetries = 5;
constexpr int kStubbornRateRepeats = 200;

// Devices that answer only the low 16 bits of these rates.
constexpr uint32_t kShort88200 = 0x5888;
// 96000 is 0x17700 and loses its top bit to become 0x7700 (30464); 88200 is 0x15888 and becomes
// 0x5888 (22664).
constexpr uint32_t kShort96000 = 0x7700;

// Devices whose rate request fails a while before it takes.
constexpr KVDeviceRow kStubbornRateRow = {0x6A1C, kAnyRelease, {0x100A, 0x1004, 0x100B}};
// A device that cannot be asked its rate.
constexpr KVDeviceRow kNoRateReadRow = {0x7B3D, kAnyRelease, {0x4308}};

// Picks the endpoint that stands for a pair: the first when there is one, otherwise the second,
// which may be null too. Callers therefore test the result.
KVPipeDescriptor* endpointOf(KVPipeDescriptor* first, KVPipeDescriptor* second) {
    return first ? first : second;
}

}  // namespace

// Returns false both when there is no USB device and when the reset fails. configureDevice gives
// up on false, while unconfigureDevice ignores the result.
bool KVKernelDeviceTEMBRAORVEX::resetDevice() {
    if (!m_pUSBDevice) return false;
    IOLog("before m_pUSBDevice->ResetDevice()\n");
    IOReturn status = m_pUSBDevice->ResetDevice();
    IOLog("m_pUSBDevice->ResetDevice() returned %08X\n", unsigned(status));
    return status == kIOReturnSuccess;
}

// Asks the chosen endpoint for its current rate in Hz. 0 stands for no answer: a device that
// cannot be asked, no open pipe, or a failed request.
uint32_t KVKernelDeviceTEMBRAORVEX::getFrequency(KVPipeDescriptor* first, KVPipeDescriptor* second) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::getFrequency", this);
    if (m_pDevice && kNoRateReadRow.matches(m_pDevice->getVIDPID())) {
        IOLog("USB: %s\n", "KERNELDEVICECLASS::getFrequency not supported by VANTOR KLX");
        return 0;
    }
    KVPipeDescriptor* endpoint = endpointOf(first, second);
    if (!endpoint || !endpoint->mUSBPipe) return 0;
    uint8_t bytes[4] = {};
    uint32_t length = kFrequencyBytes;
    IOReturn status = deviceRequest(kDeviceToHost, kClass, kEndpoint, kGetCur, kSamplingFrequencyControl,
                                    endpoint->m_uAddressByte, bytes, length, false, kFrequencyRetries);
    if (status != kIOReturnSuccess) return 0;
    // Low byte first: the bytes 80 BB 00 give 0x00BB80, which is 48000.
    uint32_t rate = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16;
    if (rate == kShort88200) {
        IOLog("USB: %s\n", "ignore Sorbek Bug 88200 kHz");
        rate = 88200;
    } else if (rate == kShort96000) {
        IOLog("USB: %s\n", "ignore Sorbek Bug 96 kHz");
        rate = 96000;
    }
    trace.trace("getFrequency returned ", int(rate));
    return rate;
}

// Sends the rate to the chosen endpoint and reports whether the device accepted it. It does not
// read the rate back.
bool KVKernelDeviceTEMBRAORVEX::setFrequency(KVPipeDescriptor* first, KVPipeDescriptor* second, int rate) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::setFrequency", rate);
    KVPipeDescriptor* endpoint = endpointOf(first, second);
    if (!endpoint || !endpoint->mUSBPipe) {
        trace.trace("...NoPipe");
        return false;
    }
    const uint32_t value = uint32_t(rate);
    // Low byte first, the reverse of getFrequency: 44100 is 0xAC44 and goes out as 44 AC 00.
    uint8_t bytes[kFrequencyBytes] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
    // The length is set afresh for each attempt, so a repeat does not depend on what the one
    // before left in it.
    auto send = [&] {
        uint32_t length = kFrequencyBytes;
        return deviceRequest(kHostToDevice, kClass, kEndpoint, kSetCur, kSamplingFrequencyControl,
                             endpoint->m_uAddressByte, bytes, length, false, kFrequencyRetries);
    };
    IOReturn status = send();
    // Only the devices of kStubbornRateRow get these repeats, up to 200 after the first attempt.
    // The termination flag is tested before each one, so a service that is going away is not held
    // up by the whole series.
    if (m_pDevice && kStubbornRateRow.matches(m_pDevice->getVIDPID()))
        for (int i = 0; status != kIOReturnSuccess && i < kStubbornRateRepeats && !m_bTerminateRequested; ++i)
            status = send();
    if (status != kIOReturnSuccess) {
        trace.trace("...KERNELDEVICECLASS::setFrequency Failed");
        return false;
    }
    trace.trace("...KERNELDEVICECLASS::setFrequency OK", rate);
    return true;
}

uint32_t KVKernelDeviceTEMBRAORVEX::GetFreeBandWidth() {
    return mpUSBController ? mpUSBController->GetBandwidthAvailable() : 0;
}

// Adds up what is recorded for the isochronous input and output pipes and the MIDI device. The
// pipe figures come from the descriptors' mBandwidth, which setBandwidth fills in, and not from
// the bus.
uint32_t KVKernelDeviceTEMBRAORVEX::GetAllocatedBandWidth() {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::GetAllocatedBandWidth", this);
    if (!m_pDevice) return 0;
    uint32_t used = 0;
    if (m_pDevice->m_pcInPipeIsoc) used += m_pDevice->m_pcInPipeIsoc->mBandwidth;
    if (m_pDevice->m_pcOutPipeIsoc) used += m_pDevice->m_pcOutPipeIsoc->mBandwidth;
    if (m_pDevice->mpMidiDevice) used += m_pDevice->mpMidiDevice->getAllocatedBandWidth();
    trace.trace("used bw in is ", int(used));
    return used;
}

// The pipe argument is ignored: the answer is the controller's total available bandwidth, the same
// figure that GetFreeBandWidth returns.
uint32_t KVKernelDeviceTEMBRAORVEX::getBandwidth(IOUSBPipe*) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::getBandwidth", this);
    if (!mpUSBController) {
        trace.trace("mpUSBController is NULL");
        return 0;
    }
    uint32_t available = mpUSBController->GetBandwidthAvailable();
    trace.trace("Total available bandwidth is ", int(available));
    return available;
}

// Needs an open pipe, so initPipe has to come first, as configureDevice does for the feedback
// pipe.
bool KVKernelDeviceTEMBRAORVEX::setBandwidth(KVPipeDescriptor* descriptor, unsigned bytes) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::setBandwidth", int(bytes));
    trace.trace("bandwidth", int(bytes));
    if (!descriptor || !descriptor->mUSBPipe) {
        trace.trace("setBandwidth no pipe");
        return false;
    }
    IOReturn status = descriptor->mUSBPipe->SetPipePolicy(UInt16(bytes), 0);
    if (status != kIOReturnSuccess) {
        trace.tracex("pcPipe->SetPipePolicy failed with error", int(status));
        return false;
    }
    // Recorded only once the pipe has accepted the policy, so after a failure
    // GetAllocatedBandWidth goes on counting the earlier value.
    descriptor->mBandwidth = bytes;
    return true;
}

// Returns kNoBusFrame when there is no frame number, so callers must compare with it before doing
// arithmetic. A missing controller, or a controller that itself answers kNoBusFrame, also sets
// mbUSBBusLost on the device object; a missing USB device does not.
uint64_t KVKernelDeviceTEMBRAORVEX::getCurrentFrame() {
    if (!m_pUSBDevice) return kNoBusFrame;
    if (!mpUSBController) {
        IOLog("USB: %s\n", "mpUSBController is  NULL");
        if (m_pDevice) m_pDevice->mbUSBBusLost = 1;
        return kNoBusFrame;
    }
    const uint64_t frame = mpUSBController->GetFrameNumber();
    if (frame == kNoBusFrame && m_pDevice) m_pDevice->mbUSBBusLost = 1;
    return frame;
}
