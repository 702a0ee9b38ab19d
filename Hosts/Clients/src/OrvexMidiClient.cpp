/*
 * Opens a connection to an IOKit service, maps a MidiSM block through it and moves MIDI over the
 * two. Bytes travel through the block's mOut and mIn, numbered 0 and 1 by port, while requests go
 * over the connection. Everything else relies on what open set up.
 */
#include "sim/OrvexMidiClient.h"

#include <cstring>

namespace sim {

std::unique_ptr<OrvexMidiClient> OrvexMidiClient::open(io_service_t service, IOReturn* status) {
    IOReturn r = kIOReturnError;
    std::unique_ptr<OrvexMidiClient> client(new OrvexMidiClient);
    client->m_connection = OrvexConnection::open(service, kOrvexMidiClient, &r);
    if (client->m_connection) r = client->connect();
    void* block = nullptr;
    if (client->m_connection && r == kIOReturnSuccess) r = client->m_connection->map(kOrvexMidiBlock, &block);
    if (status) *status = r;
    // A success status with a null block also gives nullptr, so callers test the pointer and not
    // just the status.
    if (r != kIOReturnSuccess || !block) return nullptr;
    client->m_block = static_cast<MidiSM*>(block);
    return client;
}

IOReturn OrvexMidiClient::request(int32_t number, uint32_t word) {
    OSXDispatch block = orvexRequest(number);
    std::memcpy(block.payload, &word, sizeof word);
    return m_connection->request(block);
}

uint64_t OrvexMidiClient::identity() {
    OSXDispatch block = orvexRequest(27);
    // The answer comes back in the same block's payload; 0 stands for a failed request.
    if (m_connection->request(block) != kIOReturnSuccess) return 0;
    uint64_t id;
    std::memcpy(&id, block.payload, sizeof id);
    return id;
}

uint32_t OrvexMidiClient::queue(const std::vector<uint8_t>& bytes, int port) {
    if (!m_block || port < 0 || port > 1) return 0;
    return m_block->mOut[port].put(bytes.data(), uint32_t(bytes.size()));
}

uint32_t OrvexMidiClient::send(const std::vector<uint8_t>& bytes, int port) {
    // Queued before mOutputBusy is read, so a chain that is already running has the bytes in front
    // of it.
    const uint32_t queued = queue(bytes, port);
    // A running chain takes the new bytes itself.
    if (queued && __atomic_load_n(&m_block->mOutputBusy, __ATOMIC_ACQUIRE) <= 0) processMidi();
    return queued;
}

std::vector<MidiIOElement> OrvexMidiClient::receive(int port) {
    std::vector<MidiIOElement> elements;
    if (!m_block || port < 0 || port > 1) return elements;
    MidiIOElement e;
    while (m_block->mIn[port].get(&e)) elements.push_back(e);
    return elements;
}

std::vector<uint8_t> OrvexMidiClient::bytesOf(const std::vector<MidiIOElement>& elements) {
    std::vector<uint8_t> bytes;
    // An element adds at most 8 bytes: an mCount of 3 adds 3, an mCount of 12 adds 8.
    for (const MidiIOElement& e : elements)
        bytes.insert(bytes.end(), e.mBytes, e.mBytes + (e.mCount <= 8 ? e.mCount : 8));
    return bytes;
}

}  // namespace sim
