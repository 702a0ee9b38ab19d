/*
 * Keeps the state of one registered IOProc and calls it once per IO cycle. start and stop attach
 * the entry to its device and detach it, and callIOProc leaves the proc alone unless the entry is
 * started. Depending on which directions have channels, the proc gets the real buffer lists or
 * placeholders, and the result tells the caller whether to mix the output.
 */
#include "IOProcEntry.h"

#include "DbgPrint.h"
#include "KVIOTrace.h"
#include "KVOSXDevice.h"

namespace {

// Looks at the first buffer only; a list whose first buffer has zero channels counts as a missing
// direction.
bool hasChannels(const AudioBufferList* list) {
    return list && list->mNumberBuffers > 0 && list->mBuffers[0].mNumberChannels != 0;
}

unsigned low32(const void* p) {
    return unsigned(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

IOProcEntry::IOProcEntry(KVOSXDevice* device, AudioDeviceIOProc proc, void* clientData)
    : m_pDevice(device), m_pIOProc(proc), m_pClientData(clientData) {}

AudioDeviceIOProcID IOProcEntry::id() const {
    // The ID is only compared and handed back, never called.
    return reinterpret_cast<AudioDeviceIOProcID>(const_cast<IOProcEntry*>(this));
}

bool IOProcEntry::hasIOProc(AudioDeviceIOProc proc) const {
    DbgPrint("HAL: %s 0x%X 0x%X", "hasIOProc m_pIOProc / inProc",
             low32(reinterpret_cast<const void*>(m_pIOProc)), low32(reinterpret_cast<const void*>(proc)));
    return m_pIOProc == proc;
}

// The same proc can be registered with different client data, so both must match to pick out one
// entry.
bool IOProcEntry::hasIOProcWithClientData(AudioDeviceIOProc proc, void* clientData) const {
    return m_pIOProc == proc && m_pClientData.load() == clientData;
}

void IOProcEntry::setStreamUsage(const AudioHardwareIOProcStreamUsage& usage, bool isInput) {
    // Only stream 0 is read, as each direction has a single stream; getStreamUsage likewise
    // reports one. The caller's list must hold at least that entry.
    const bool on = usage.mStreamIsOn[0] != 0;
    if (isInput) {
        m_bInput = on;
        DbgPrint("HAL: %s", on ? "enabled input" : "disable input");
    } else {
        m_bOutput = on;
        DbgPrint("HAL: %s", on ? "enabled output" : "disable output");
    }
}

void IOProcEntry::getStreamUsage(AudioHardwareIOProcStreamUsage& usage, bool isInput) const {
    KVIOTrace trace("IOProcEntry::getStreamUsage", this);
    trace.trace("m_bInput, m_bOutput", int(m_bInput.load()), int(m_bOutput.load()));
    usage.mNumberStreams = 1;
    usage.mStreamIsOn[0] = isInput ? m_bInput.load() : m_bOutput.load();
}

bool IOProcEntry::start() {
    // A second start is refused before it reaches the device, so one stop is enough to undo the
    // attach.
    if (m_bStarted.load() || !m_pIOProc) return false;
    const bool attached = m_pDevice->attachIOProc(true);
    if (!attached) DbgPrint("HAL: %s", "m_pDevice->attachIOProc(true); returned false");
    m_bStarted = attached;
    return true;
}

bool IOProcEntry::stop() {
    if (!m_bStarted.load() || !m_pIOProc) return false;
    // Cleared before the detach, so a cycle that begins meanwhile already skips the proc.
    m_bStarted = false;
    m_pDevice->attachIOProc(false);
    return true;
}

bool IOProcEntry::callIOProc(AudioObjectID deviceID, const AudioTimeStamp* now, const AudioBufferList* input,
                             const AudioTimeStamp* inputTime, AudioBufferList* output,
                             const AudioTimeStamp* outputTime, const QsChannelSettings&,
                             const QsChannelSettings& settingsB) {
    if (!m_bStarted.load() || !m_pIOProc) {
        if (!m_pIOProc) DbgPrint("HAL: %s", "m_pIOProc is NULL");
        return false;
    }
    // A usage the host set lasts until this call.
    m_bInput = true;
    m_bOutput = true;
    // Stands in for a missing direction: a valid list with one buffer, no channels and null data,
    // so the proc can read mBuffers[0] without a null list.
    AudioBufferList placeholder;
    placeholder.mNumberBuffers = 1;
    placeholder.mBuffers[0] = AudioBuffer{0, 0, nullptr};
    void* const data = m_pClientData.load();
    const bool in = m_bInput.load() && hasChannels(input);
    const bool out = m_bOutput.load() && hasChannels(output);
    OSStatus status;
    if (in && out) {
        status = m_pIOProc(deviceID, now, input, inputTime, output, outputTime, data);
        if (status) DbgPrint("HAL: %s 0x%X", "IO: m_pIOProc returned status osStatus", unsigned(status));
        // An error status keeps this cycle's output out of the mix, but the entry stays started
        // and is called again next cycle.
        return status == 0;
    }
    if (in) {
        // Describes one frame of 4-byte samples without memory behind it: 2 channels give 8 bytes
        // and a null data pointer.
        placeholder.mBuffers[0].mNumberChannels = settingsB.iOutChannels;
        placeholder.mBuffers[0].mDataByteSize = 4 * settingsB.iOutChannels;
        status = m_pIOProc(deviceID, now, input, inputTime, &placeholder, outputTime, data);
        if (status) DbgPrint("HAL: %s 0x%X", "IN: m_pIOProc returned status osStatus", unsigned(status));
        return false;  // no output to mix
    }
    // Input has no channels from here on, since both branches above returned; the proc gets the
    // empty placeholder as its input.
    if (m_bOutput.load()) {
        status = m_pIOProc(deviceID, now, &placeholder, inputTime, output, outputTime, data);
        if (status) DbgPrint("HAL: %s 0x%X", "OUT: m_pIOProc returned status osStatus", unsigned(status));
        return status == 0;
    }
    // A copy of its own, so what the proc writes into the output list does not show up in its
    // input list.
    AudioBufferList placeholderOut = placeholder;
    status = m_pIOProc(deviceID, now, &placeholder, inputTime, &placeholderOut, outputTime, data);
    if (status) DbgPrint("HAL: %s 0x%X", "NULL: m_pIOProc returned status osStatus", unsigned(status));
    return status == 0;
}
