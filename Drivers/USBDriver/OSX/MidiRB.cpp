/*
 * Moves raw MIDI bytes between a contiguous transfer buffer and two ports, with four bytes of the
 * packet for each port. getMidiData() hands a received packet to the ports, and placeMidiData()
 * builds an outgoing one from two queues. The used and auto-delete flags decide when the object
 * deletes itself, so a caller must not touch it after a call that may have done so.
 */
#include "MidiRB.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>

#include <cstring>

#include "MidiQueue.h"
#include "MidiSM.h"
#include "USBMidiPattern.h"

namespace {
constexpr vm_offset_t kAlignment = 4096;
constexpr uint32_t kPortBytes = 4;  // bytes a raw packet carries per port
}  // namespace

void* MidiRB::operator new(size_t size) noexcept {
    return IOMalloc(size);
}
// IOFree must be given the size that was allocated; the virtual destructor makes it the size of
// the real type.
void MidiRB::operator delete(void* block, size_t size) noexcept {
    IOFree(block, size);
}

MidiRB::MidiRB(uint16_t size) : mSize(size) {
    mpMemory = IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, size, kAlignment);
    // A failed allocation leaves mpBuffer null, so isInitialized() has to be checked after
    // construction.
    if (mpMemory) mpBuffer = static_cast<uint8_t*>(mpMemory->getBytesNoCopy());
}

MidiRB::~MidiRB() {
    if (mpMemory) mpMemory->release();
    mpMemory = nullptr;
    mpBuffer = nullptr;
}

void MidiRB::setUsed(bool used) {
    mbUsed = used;
    if (used) return;
    mbCancel = false;
    if (mbAutoDelete) {
        IOLog("USB: %s 0x%X\n", "AUTODELETE MidiRB ", unsigned(uintptr_t(this)));
        delete this;
    }
}

void MidiRB::setAutoDeleteOnCompletion(bool autoDelete) {
    mbAutoDelete = autoDelete;
    // Feeding the current state back in makes a free buffer with the flag set go at once, while a
    // used one waits for its completion.
    setUsed(mbUsed);
}

void MidiRB::release() {
    if (!mbUsed || mbAutoDelete)
        delete this;
    else
        mbAutoDelete = true;
}

void MidiRB::initReadMidi() {
    if (mpBuffer) std::memset(mpBuffer, MidiIO::kFiller, mSize);
}

void MidiRB::initWriteMidi() {
    if (!mpBuffer || mSize < 12) return;
    std::memset(mpBuffer, MidiIO::kFiller, 8);
    std::memset(mpBuffer + 8, 0x55, 4);
}

uint32_t MidiRB::getMidiData(MidiIO* port1, MidiIO* port2) {
    if (!mpBuffer || mSize < 2 * kPortBytes) return 0;
    uint32_t stored = 0;
    if (port1) stored += port1->putFrame(mpBuffer, kPortBytes);
    if (port2) stored += port2->putFrame(mpBuffer + kPortBytes, kPortBytes);
    return stored;
}

int32_t MidiRB::placeMidiData(USBMidiPattern* pattern, MidiQueue* queue1, MidiQueue* queue2) {
    if (!mpBuffer || !pattern || !queue1 || !queue2 || mSize < 2 * kPortBytes) return 0;
    int32_t fill1, fill2, free;
    queue1->getLength(fill1, free);
    queue2->getLength(fill2, free);
    if (fill1 + fill2 == 0) return 0;
    int32_t n = uint8_t(pattern->nextPacketBytes());
    if (n > int32_t(kPortBytes)) n = kPortBytes;
    if (n == 0) return fill1 + fill2;
    // Each queue gives up to n bytes, and the rest of its four bytes keep what the buffer held.
    // With n = 2 and fills 3 and 1, it takes 2 and 1 and returns 1.
    queue1->get(mpBuffer, n);
    queue2->get(mpBuffer + kPortBytes, n);
    queue1->getLength(fill1, free);
    queue2->getLength(fill2, free);
    return fill1 + fill2;
}
