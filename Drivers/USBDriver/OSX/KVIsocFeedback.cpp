// The feedback of isochronous output: the service reads the device's
// feedback pipe and hands what each read brought to the device object's
// frame pattern. USB completion threads; the first reads come from the
// stream start.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBPipe.h>

#include <KVDevice.h>
#include <KVIsocRB.h>
#include <KVPipeDescriptor.h>

#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

constexpr UInt32 kFeedbackUpdateFrequency = 4;
constexpr UInt16 kFeedbackEntryBytes = 3;  // byte 0: the frames the device consumed in the interval

}  // namespace

bool KVKernelDeviceTEMBRAORVEX::isocReadFeedback(KVIsocRB* rb, KVPipeDescriptor* pipe) {
    IOUSBPipe* usb = pipe ? pipe->mUSBPipe : nullptr;
    IOReturn status = kIOReturnNotOpen;
    if (rb && usb) {
        rb->initRead();
        IOUSBLowLatencyIsocCompletion completion{this, isocReadFeedbackCompleteStatic, rb};
        retain();  // given back at the end of the completion
        status = usb->Read(rb->mBuffer, rb->mFirstFrame, UInt32(rb->mNumEntries), rb->mFrames, &completion,
                           kFeedbackUpdateFrequency);
        if (status == kIOReturnSuccess) return true;
        release();
    }
    IOLog("USB: %s 0x%X\n", "isocReadFeedback failed with status", unsigned(status));
    if (m_pDevice) m_pDevice->mIsocInFeedback.mLastRefusal = status;
    return false;
}

void KVKernelDeviceTEMBRAORVEX::isocReadFeedbackCompleteStatic(void* target, void* block, IOReturn status,
                                                               IOUSBLowLatencyIsocFrame*) {
    auto* service = static_cast<KVKernelDeviceTEMBRAORVEX*>(target);
    auto* rb = static_cast<KVIsocRB*>(block);
    if (!service || !rb) return;
    if (status != kIOReturnSuccess && status != kIOReturnUnderrun && status != kIOReturnAborted)
        IOLog("USB: %s 0x%X\n", "isocReadFeedbackCompleteStatic called with status", unsigned(status));
    KVDevice* device = service->m_pDevice;
    if (!device || !device->m_bStreamingStarted) {
        IOLog("USB: %s\n", "Set Read IrpCancel");
    } else if (rb->mbAutoDelete) {
        IOLog("isocReadFeedbackCompleteStatic - ignore ISOC-RB - reconfiguration or stop streaming \n");
    } else {
        // Byte 0 of each entry, however long it came; an entry of another
        // length than 3 bytes counts one error.
        FeedbackStreamingStruct values{};
        const int32_t n = rb->mNumEntries < FeedbackStreamingStruct::kMaxValues
                              ? rb->mNumEntries
                              : FeedbackStreamingStruct::kMaxValues;
        for (int32_t i = 0; i < n; ++i) {
            values.mValues[i] = rb->mpBytes && rb->mFrames[i].frReqCount ? rb->entryData(i)[0] : 0;
            if (rb->mFrames[i].frActCount != kFeedbackEntryBytes) ++device->mIsocInFeedback.mErrorCounter;
        }
        values.mCount = n;
        device->isocReadCompleteFeedback(rb, values);
    }
    rb->setCallbackDone();
    if (device) device->breakIfRingDead(device->mIsocInFeedback, "feedback", status);
    service->release();
}
