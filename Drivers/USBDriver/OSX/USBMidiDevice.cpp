/*
 * Sets up a MIDI block in shared memory and runs a pool of request blocks over an input and an
 * output pipe. Where pipes exist, configurationDone fills the pool, start queues the first reads,
 * and the static completions hand each block back by clearing its used flag. The transfer steps
 * test their pipe first, so with null pipes start and stop change nothing but the running state.
 * The object is reference counted, and its last release deletes it, which runs term.
 */
#include "USBMidiDevice.h"

#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <KVIOTrace.h>

#include <cstring>

#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "KVPipeDescriptor.h"
#include "MidiRB.h"
#include "MidiSM.h"
#include "WQ.h"

// Being noexcept, a null result makes the new expression skip the constructor and yield null, so
// the caller has to test the pointer.
void* USBMidiDevice::operator new(size_t size) noexcept {
    return IOMalloc(size);
}
// IOFree needs the size of the allocation, which the sized form of delete supplies.
void USBMidiDevice::operator delete(void* block, size_t size) noexcept {
    IOFree(block, size);
}

USBMidiDevice::USBMidiDevice(KVKernelDeviceTEMBRAORVEX& service) : mService(service) {}

USBMidiDevice::~USBMidiDevice() {
    term();
}

bool USBMidiDevice::init(bool isUSB2, const KVDevice& device) {
    mbIsUSB2 = isUSB2;
    // mpMidiSM stays null when the allocation fails, which the next test catches.
    if (mcSharedMemory.init(kMidiSMSize)) mpMidiSM = static_cast<MidiSM*>(mcSharedMemory.getBuffer());
    if (!mpMidiSM || !device.mpDriverSM) {
        IOLog("USBMidiDevice init: could not allocate Shared memory\n");
        return false;
    }
    WQ::copyIdentity(*mpMidiSM, device);
    mPattern.init(isUSB2);
    return true;
}

// The pipes are never taken: the WQ transport carries the MIDI.
void USBMidiDevice::assignPipes(KVInterfaceDescriptor*) {}

bool USBMidiDevice::initPipes() {
    bool ok = true;
    // The call stands left of &&, so a failed input pipe does not keep the output pipe from being
    // initialised. A missing pipe counts as success.
    if (mpInPipe) ok = mpInPipe->initPipe() && ok;
    if (mpOutPipe) ok = mpOutPipe->initPipe() && ok;
    return ok;
}

void USBMidiDevice::closePipes() {
    KVIOTrace trace("USBMidiDevice::closePipes", this);
    if (mpInPipe) mpInPipe->closePipe();
    if (mpOutPipe) mpOutPipe->closePipe();
    mpInPipe = mpOutPipe = nullptr;
}

void USBMidiDevice::configurationDone() {
    KVIOTrace trace("USBMidiDevice::configurationDone", this);
    // Only empty slots are filled, so a second configuration keeps the blocks already made.
    if (mpOutPipe)
        for (MidiRB*& rb : mpOutRBs)
            if (!rb) rb = new MidiRB(mpOutPipe->m_uMaxPacketSize);
    if (mpInPipe)
        for (MidiRB*& rb : mpInRBs)
            if (!rb) rb = new MidiRB(mpInPipe->m_uMaxPacketSize);
}

void USBMidiDevice::start() {
    if (mbRunning || !mpMidiSM) return;
    mbStartedOnce = true;
    // Set before the reads are queued, because requestMidiIn returns at once while this is false.
    mbRunning = true;
    if (mpInPipe && mpOutPipe)
        for (int i = 0; i < kStartReads; ++i) requestMidiIn();
}

void USBMidiDevice::stop() {
    KVIOTrace trace("USBMidiDevice::stop", this);
    if (!mbRunning) return;
    // Cleared before the aborts, so completions that follow see the stop and requestMidiIn queues
    // nothing more.
    mbRunning = false;
    if (mpInPipe) mpInPipe->abort();
    if (mpOutPipe) mpOutPipe->abort();
    for (MidiRB* rb : mpInRBs)
        if (rb && rb->isUsed()) mService.cancelMidiRB(rb);
    for (MidiRB* rb : mpOutRBs)
        if (rb && rb->isUsed()) mService.cancelMidiRB(rb);
}

void USBMidiDevice::requestMidiIn() {
    if (!mbRunning || !mpInPipe) return;
    MidiRB* rb = findFreeRequestBlock(true);
    // findFreeRequestBlock has marked the block used. Without a queued read no completion will
    // clear that mark, so it is cleared here.
    if (rb && !read(rb)) rb->setUsed(false);
}

// Reserves the block it returns by setting its used flag. With input blocks 0 to 2 in flight after
// start, the next call returns block 3 and the one after that null.
MidiRB* USBMidiDevice::findFreeRequestBlock(bool input) {
    for (MidiRB* rb : input ? mpInRBs : mpOutRBs)
        if (rb && rb->isInitialized() && !rb->isUsed()) {
            rb->setUsed(true);
            return rb;
        }
    IOLog("USB: %s\n", "USBMidiDevice::findFreeRequestBlock - no free request block");
    return nullptr;
}

bool USBMidiDevice::read(MidiRB* rb) {
    IOUSBPipe* pipe = mpInPipe ? mpInPipe->mUSBPipe : nullptr;
    if (!rb || !pipe) return false;
    rb->initReadMidi();
    IOUSBCompletion completion{this, &USBMidiDevice::readCompletion, rb};
    // The smaller of packet and block size: packets of 512 bytes and a block of 64 give 64.
    const uint32_t length =
        mpInPipe->m_uMaxPacketSize < rb->getSize() ? mpInPipe->m_uMaxPacketSize : rb->getSize();
    const IOReturn status = pipe->Read(rb->getMemory(), 0, 0, length, &completion);
    if (status != kIOReturnSuccess) {
        IOLog("USB: %s 0x%X\n", "USBMidiDevice::read failed with status", unsigned(status));
        return false;
    }
    ++mTransfers;
    return true;
}

bool USBMidiDevice::write(MidiRB* rb) {
    IOUSBPipe* pipe = mpOutPipe ? mpOutPipe->mUSBPipe : nullptr;
    if (!rb || !pipe) return false;
    IOUSBCompletion completion{this, &USBMidiDevice::writeCompletion, rb};
    const uint32_t length = kWriteLength < rb->getSize() ? kWriteLength : rb->getSize();
    const IOReturn status =
        pipe->Write(rb->getMemory(), kWriteTimeoutMs, kWriteTimeoutMs, length, &completion);
    if (status != kIOReturnSuccess) {
        IOLog("USB: %s 0x%X\n", "USBMidiDevice::write failed with status", unsigned(status));
        return false;
    }
    ++mTransfers;
    return true;
}

void USBMidiDevice::readCompletion(void* target, void* parameter, IOReturn status, UInt32) {
    auto* self = static_cast<USBMidiDevice*>(target);
    auto* rb = static_cast<MidiRB*>(parameter);
    // An underrun is a read that ended with fewer bytes than asked for, so it is not logged as an
    // error.
    if (status != kIOReturnSuccess && status != kIOReturnUnderrun)
        IOLog("USB: %s 0x%X\n", "readComplete called with status", unsigned(status));
    if (!self->mbRunning)
        IOLog("USB: %s\n", "Set Read IrpCancel");
    else if (rb->isAutoDelete())
        IOLog("USB: %s\n", "readComplete - ignore RB - reconfiguration or stop streaming ");
    // Reached on every path, also after an error or a stop; otherwise findFreeRequestBlock would
    // never offer the block again.
    rb->setUsed(false);
}

void USBMidiDevice::writeCompletion(void* target, void* parameter, IOReturn status, UInt32) {
    auto* self = static_cast<USBMidiDevice*>(target);
    auto* rb = static_cast<MidiRB*>(parameter);
    if (status != kIOReturnSuccess)
        IOLog("USB: %s 0x%X\n", "USBMidiDevice::writeComplete called with status", unsigned(status));
    // These tests choose only what is logged; the block is given back either way.
    if (rb->isCancelled() || rb->isAutoDelete() || !self->mbRunning)
        IOLog("USB: %s 0x%X\n",
              "USBMidiDevice::writeComplete - ignore -RB - reconfiguration or stop streaming pcRB is ",
              unsigned(uintptr_t(rb)));
    rb->setUsed(false);
}

void USBMidiDevice::readComplete(MidiRB*, uint32_t) {}
void USBMidiDevice::writeComplete(MidiRB*) {}

void USBMidiDevice::terminateRBs() {
    for (MidiRB*& rb : mpOutRBs) {
        if (rb) rb->release();
        // The empty slot keeps a second run, such as term from the destructor after an earlier
        // term, from releasing the block twice.
        rb = nullptr;
    }
    for (MidiRB*& rb : mpInRBs) {
        if (rb) rb->release();
        rb = nullptr;
    }
}

void USBMidiDevice::term() {
    KVIOTrace trace("USBMidiDevice::term", this);
    // This points into the shared block, so it is cleared before that block is given up.
    mpMidiSM = nullptr;
    mcSharedMemory.term(true);
    terminateRBs();
}

uint32_t USBMidiDevice::getAllocatedBandWidth() const {
    uint32_t bandwidth = 0;
    if (mpInPipe) bandwidth += mpInPipe->mBandwidth;
    if (mpOutPipe) bandwidth += mpOutPipe->mBandwidth;
    return bandwidth;
}

void USBMidiDevice::processMidi() {
    // From 0 the count goes to 1, and further calls leave it there until it is lowered again.
    if (mpMidiSM && mpMidiSM->mOutputBusy <= 0)
        __atomic_fetch_add(&mpMidiSM->mOutputBusy, 1, __ATOMIC_ACQ_REL);
}

void USBMidiDevice::retain() {
    __atomic_fetch_add(&mRefCount, 1, __ATOMIC_ACQ_REL);
}

void USBMidiDevice::release() {
    // The value before the subtraction is returned, so 1 means that the last reference has just
    // gone.
    if (__atomic_fetch_sub(&mRefCount, 1, __ATOMIC_ACQ_REL) == 1) delete this;
}

int USBMidiDevice::buffers() const {
    int n = 0;
    for (MidiRB* rb : mpOutRBs) n += rb != nullptr;
    for (MidiRB* rb : mpInRBs) n += rb != nullptr;
    return n;
}
