/*
 * Turns the bytes of an endpoint descriptor into the fields that the pipe predicates test. scan
 * resets the fields, checks length and type before it consumes anything, reads the standard part
 * and then looks ahead for a class-specific descriptor, which scanClassEndpoint consumes. The
 * predicates rest on the address, attributes and packet size, so they mean something only after a
 * scan.
 */
#include "KVPipeDescriptor.h"

#include <IOKit/IOLib.h>

#include <KVDescriptorWalk.h>

namespace {
constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kClassEndpointDescriptor = 0x25;

bool classEndpointFollows(const USBByteBuffer& buffer) {
    KVDescriptorAt next(buffer);
    // Only a look ahead: the buffer is not moved, so a descriptor of another type is left for the
    // caller of scan.
    return next.type == kClassEndpointDescriptor && next.fits && next.length >= 2;
}
}  // namespace

KVPipeDescriptor::~KVPipeDescriptor() {
    closePipe();
}

void KVPipeDescriptor::clear() {
    // Resets what scan reads or derives; the owner, the bound pipe and its bandwidth are left
    // alone.
    m_uAddressByte = m_uEndpointID = m_uAttributes = 0;
    m_uSyncType = 0;
    wMaxPacketSize = 0;
    mMaxPerMF = 0;
    m_uMaxPacketSize = mRequestedPacketSize = 0;
    m_uInterval = m_uRefresh = m_uSyncAddress = 0;
    m_eControlType = m_bMaxPacketsOnly = m_uLockDelayUnits = 0;
    m_uLockDelay = 0;
}

bool KVPipeDescriptor::scan(USBByteBuffer& buffer) {
    clear();
    KVDescriptorAt d(buffer);
    if ((d.length != 7 && d.length != 9) || !d.fits) {
        IOLog("USB: %s %d\n", "ERROR Buffer size invalid. Size is", d.length);
        return false;
    }
    if (d.type != kEndpointDescriptor) {
        IOLog("USB: %s 0x%X\n", "ERROR Wrong descriptor type ", d.type);
        return false;
    }
    buffer.forward(2);
    buffer >> m_uAddressByte;
    m_uEndpointID = m_uAddressByte & 0x0F;
    buffer >> m_uAttributes;
    m_uSyncType = (m_uAttributes >> 2) & 3;
    buffer >> wMaxPacketSize;
    // Bits 11 and up count the additional transactions: 0x1400 is 5120, and 5120 / 2048 + 1 = 3.
    // From 6144 on the quotient would give 4 or more, so the result is held at 3.
    mMaxPerMF = wMaxPacketSize < 6144 ? wMaxPacketSize / 2048u + 1 : 3;
    // The low 11 bits are the size of one transaction: 0x1400 gives 1024.
    m_uMaxPacketSize = wMaxPacketSize & 0x7FF;
    mRequestedPacketSize = m_uMaxPacketSize;
    buffer >> m_uInterval;
    if (d.length == 9) buffer >> m_uRefresh >> m_uSyncAddress;

    if (classEndpointFollows(buffer)) {
        scanClassEndpoint(buffer);
    } else if (d.length == 7) {
        m_bMaxPacketsOnly = 1;
    }

    // Tested last, so on this refusal the fields are filled and the buffer already stands behind
    // the descriptors read.
    if ((isIsocInPipe() || isIsocOutPipe()) && m_uInterval != 1 && m_uInterval != 4) {
        IOLog("USB: %s %d\n", "UNSUPPORTED POLLING INTERVAL for ISOC PIPE", m_uInterval);
        return false;
    }
    return true;
}

// The audio-class endpoint descriptor: only the fields its length covers are
// read, and the whole of it is consumed.
void KVPipeDescriptor::scanClassEndpoint(USBByteBuffer& buffer) {
    KVDescriptorAt d(buffer);
    buffer.forward(2);
    if (d.length >= 4) {
        uint8_t subtype = 0, attributes = 0;
        buffer >> subtype >> attributes;
        m_eControlType = attributes & 3;
        m_bMaxPacketsOnly = (attributes >> 7) & 1;
    }
    // Each field has its own length test: a descriptor of 5 or 6 bytes gives the units but leaves
    // the delay at 0.
    if (d.length >= 5) buffer >> m_uLockDelayUnits;
    if (d.length >= 7) buffer >> m_uLockDelay;
    seekTo(buffer, d.end());
}

bool KVPipeDescriptor::isIsocInPipe() const {
    IOLog("USB: %s %d\n", "KVPipeDescriptor::isIsocInPipe", m_uAddressByte);
    return isIn() && getTransferType() == kTransferIsochronous && m_uMaxPacketSize > kMaxFeedbackPacket;
}

bool KVPipeDescriptor::isIsocOutPipe() const {
    IOLog("USB: %s %d\n", "KVPipeDescriptor::isIsocOutPipe", m_uAddressByte);
    IOLog("USB: %s 0x%X 0x%X 0x%X\n", "addrbyte attrib maxPacket", m_uAddressByte, m_uAttributes,
          m_uMaxPacketSize);
    return !isIn() && getTransferType() == kTransferIsochronous && m_uMaxPacketSize > kMaxFeedbackPacket;
}

bool KVPipeDescriptor::isIsocInPipeInRange(uint32_t min, uint32_t max) const {
    // The feedback limit does not apply here; a small endpoint matches if min allows it.
    return isIn() && getTransferType() == kTransferIsochronous && m_uMaxPacketSize >= min &&
           m_uMaxPacketSize <= max;
}

bool KVPipeDescriptor::isIsocOutPipeInRange(uint32_t min, uint32_t max) const {
    return !isIn() && getTransferType() == kTransferIsochronous && m_uMaxPacketSize >= min &&
           m_uMaxPacketSize <= max;
}

void KVPipeDescriptor::getAPIEndpointInfo(APIEndpointInfo& info) const {
    // The declared value goes out with its transaction bits, so 0x1400 is reported as such and not
    // as 1024.
    info.m_uMaxPacketSize = wMaxPacketSize;
    info.m_uAddress = m_uAddressByte;
    info.m_uReserved = 0;
}
