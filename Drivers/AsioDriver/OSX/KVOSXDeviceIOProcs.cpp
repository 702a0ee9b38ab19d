// The HAL device's client IOProcs: registration, start and stop, the stream
// usage, and the rule by which the first started IOProc brings the kernel
// stream up and the last stopped one takes it down.
#include <stdio.h>

#include <new>

#include "DbgPrint.h"
#include "IOProcEntry.h"
#include "IntSpinLock.h"
#include "KVOSXDevice.h"

namespace {

// The log prints 32-bit values, so a 64-bit pointer keeps only its lower half here; the result
// identifies an entry in the log and cannot be turned back into a pointer.
unsigned low32(const void* p) {
    return unsigned(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// Returns the first entry that matches either argument, with a reference taken while the list lock
// is still held, so a removal on another thread cannot free it before the caller is done. Each
// caller must give that reference back with decReferences. A null argument matches nothing, and a
// proc registered several times with different client data yields only its first entry.
IOProcEntry* KVOSXDevice::findIOProc(AudioDeviceIOProc proc, AudioDeviceIOProcID id) {
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    for (int i = 0; i < m_cIOProcs.count(); ++i) {
        auto* e = static_cast<IOProcEntry*>(m_cIOProcs.atPos(i));
        if ((id && e->isID(id)) || (proc && e->hasIOProc(proc))) {
            e->incReferences();
            return e;
        }
    }
    return nullptr;
}

// A proc that is already registered gets the new client data instead of a second entry.
bool KVOSXDevice::addIOProc(AudioDeviceIOProc proc, void* clientData) {
    if (!proc) return false;
    if (IOProcEntry* e = findIOProc(proc, nullptr)) {
        e->setClientData(clientData);
        e->decReferences();
        return true;
    }
    auto* e = new (std::nothrow) IOProcEntry(this, proc, clientData);
    if (!e) return false;
    // Taken only after findIOProc has returned: that method locks the same mutex, which does not
    // nest.
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    if (!m_cIOProcs.add(e)) {
        delete e;
        return false;
    }
    return true;
}

// Here the pair of proc and client data identifies an entry: the same pair gets its existing ID
// back, while the same proc with other data gets an entry of its own. Search and insertion share
// one hold of the lock, so two threads asking for the same pair cannot both add it.
AudioDeviceIOProcID KVOSXDevice::addIOProcID(AudioDeviceIOProc proc, void* clientData) {
    if (!proc) return nullptr;
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    for (int i = 0; i < m_cIOProcs.count(); ++i) {
        auto* e = static_cast<IOProcEntry*>(m_cIOProcs.atPos(i));
        if (e->hasIOProcWithClientData(proc, clientData)) return e->id();
    }
    auto* e = new (std::nothrow) IOProcEntry(this, proc, clientData);
    if (!e) return nullptr;
    if (!m_cIOProcs.add(e)) {
        delete e;
        return nullptr;
    }
    return e->id();
}

// The caller holds the state lock and its own reference to the entry. The result is false when the
// entry had already left the list, though it has been stopped either way.
bool KVOSXDevice::removeEntry(IOProcEntry* e) {
    e->stop();
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    if (m_cIOProcs.findSameIndex(e) < 0) return false;  // another removal took it
    // The caller's reference keeps it; a snapshot of the IO thread may too.
    m_cIOProcs.remove(e);
    return true;
}

// The state lock comes first and the list lock is taken inside it, as in start and stop; code that
// took them the other way round could deadlock against these methods.
bool KVOSXDevice::removeFound(AudioDeviceIOProc proc, AudioDeviceIOProcID procID) {
    // A removal stops the entry: under the state lock, as a stop is.
    IntSpinLock lock(&m_iStateLock);
    IOProcEntry* e = findIOProc(proc, procID);
    if (!e) return false;
    const bool removed = removeEntry(e);
    e->decReferences();
    return removed;
}

// Removes one entry per call: if the proc was added through addIOProcID with several client data
// values, the later entries stay.
bool KVOSXDevice::removeIOProc(AudioDeviceIOProc proc) {
    return proc && removeFound(proc, nullptr);
}

bool KVOSXDevice::removeIOProcID(AudioDeviceIOProcID procID) {
    return procID && removeFound(nullptr, procID);
}

void KVOSXDevice::removeAllIOProcs() {
    std::vector<IOProcEntry*> entries;
    {
        std::lock_guard<std::mutex> g(m_cIOProcListLock);
        for (int i = 0; i < m_cIOProcs.count(); ++i) {
            auto* e = static_cast<IOProcEntry*>(m_cIOProcs.atPos(i));
            // The extra reference keeps the entry alive past removeAll, so this method's release
            // comes after the list lock is dropped and no destructor it triggers runs under that
            // lock.
            e->incReferences();
            entries.push_back(e);
        }
        m_cIOProcs.removeAll();
    }
    for (IOProcEntry* e : entries) e->decReferences();
}

int KVOSXDevice::countIOProcs() {
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    return m_cIOProcs.count();
}

bool KVOSXDevice::onDeviceStartProcOrID(AudioDeviceIOProcID procOrID) {
    IntSpinLock lock(&m_iStateLock);
    if (procOrID) {
        // The HAL lets a client name a proc by its function pointer or by its ID, so the one value
        // is tried as both.
        IOProcEntry* e = findIOProc(procOrID, procOrID);
        if (!e) {
            fprintf(stderr, "KVOSXDevice::onDeviceStart - no ioproc\n");
            return false;
        }
        e->start();
        e->decReferences();
        return true;
    }
    // The null IOProc: a client that runs the device without a proc.
    ++mNullIOProcStartStopCount;
    // Any other state means a start is already under way or the stream is up, so only the count
    // changes.
    if (hardwareState() == 0) {
        prepareHardware();
        if (m_pPlugIn) {
            const AudioDeviceID id = getAudioDeviceID();
            // Listeners register separately for the output and input sections, hence each property
            // is announced once with false and once with true.
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceIsRunning);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceIsRunning);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false,
                                               kAudioDevicePropertyDeviceIsRunningSomewhere);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true,
                                               kAudioDevicePropertyDeviceIsRunningSomewhere);
        }
    }
    return true;
}

bool KVOSXDevice::onDeviceStopProcOrID(AudioDeviceIOProcID procOrID) {
    IntSpinLock lock(&m_iStateLock);
    KVIOTrace trace("KVOSXDevice::onDeviceStop", this);
    if (procOrID) {
        IOProcEntry* e = findIOProc(procOrID, procOrID);
        if (!e) {
            trace.trace("entry not found");
            return false;
        }
        e->stop();
        e->decReferences();
        return true;
    }
    // A stop without a matching start succeeds and changes nothing, so the count never drops below
    // zero here. After two null starts, the first stop leaves 1 and the stream stays; the second
    // reaches 0 and may detach.
    if (mNullIOProcStartStopCount <= 0) return true;
    // The stream goes with the last null start only while no IOProc of a
    // client still runs on it.
    if (--mNullIOProcStartStopCount == 0 && m_iStartedIOProcs.load() == 0 && hardwareState() != 0) {
        DbgPrint("HAL: %s", "mNullIOProcStartStopCount = 0");
        trace.trace("DETACH FROM USB");
        // The IO thread reads this state on each turn of its loop without taking the state lock.
        // Setting it before the detach turns the loop to idling instead of starting further passes
        // meanwhile.
        setHardwareState(0);
        printf("KVOSXDevice::onDeviceStopProcOrID !inProcID, callDetach\n");
        callDetach();
        if (m_pPlugIn) {
            const AudioDeviceID id = getAudioDeviceID();
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceIsRunning);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceIsRunning);
        }
    }
    return true;
}

OSStatus KVOSXDevice::setStreamUsage(const AudioHardwareIOProcStreamUsage& usage, bool isInput) {
    DbgPrint("HAL: %s 0x%X 0x%X 0x%X 0x%X", "KVOSXDevice::setStreamUsage IOProc/NumStreams/On/isInput",
             low32(usage.mIOProc), unsigned(usage.mNumberStreams), unsigned(usage.mStreamIsOn[0]),
             unsigned(isInput));
    const auto proc = reinterpret_cast<AudioDeviceIOProc>(usage.mIOProc);
    IOProcEntry* e = findIOProc(proc, proc);
    if (!e) return kQsNoDevice;
    e->setStreamUsage(usage, isInput);
    e->decReferences();
    return 0;
}

OSStatus KVOSXDevice::getStreamUsage(AudioHardwareIOProcStreamUsage& usage, bool isInput) {
    const auto proc = reinterpret_cast<AudioDeviceIOProc>(usage.mIOProc);
    IOProcEntry* e = findIOProc(proc, proc);
    if (!e) {
        DbgPrint("HAL: %s\n", "KVOSXDevice::getStreamUsage entry not found");
        return kQsNoDevice;
    }
    e->getStreamUsage(usage, isInput);
    e->decReferences();
    return 0;
}

bool KVOSXDevice::ioprocHasAttachedIn() {
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    for (int i = 0; i < m_cIOProcs.count(); ++i)
        if (static_cast<IOProcEntry*>(m_cIOProcs.atPos(i))->hasIOProcIn()) return true;
    return false;
}

bool KVOSXDevice::ioprocHasAttachedOut() {
    std::lock_guard<std::mutex> g(m_cIOProcListLock);
    for (int i = 0; i < m_cIOProcs.count(); ++i)
        if (static_cast<IOProcEntry*>(m_cIOProcs.atPos(i))->hasIOProcOut()) return true;
    return false;
}

// Counts one IOProc start or stop, then brings the hardware in line with the counts. It takes no
// state lock itself, so the caller must hold it, as start, stop and removal do before they reach
// an entry.
bool KVOSXDevice::attachIOProc(bool attach) {
    KVIOTrace trace("KVOSXDevice::attachIOProc", this);
    if (attach) {
        const bool out = ioprocHasAttachedOut();
        const bool in = ioprocHasAttachedIn();
        m_bRebuildBuffers = false;
        const uint32_t rate = m_cRequestedChannels.iFrequency;
        // For example, a request for 96000 with 2 inputs and 2 outputs and no IOProc using input
        // becomes 0 in, 2 out, direction 2. If no IOProc uses either side, the first test wins: it
        // has zeroed the inputs, so the second no longer finds 2 and output remains.
        if (m_uPendingChangeDirection != 0 && (rate == 88200 || rate == 96000) && !isUSB2Device()) {
            // At full speed the high rates run one direction: the one the
            // IOProcs use.
            if (!in && m_cRequestedChannels.iOutChannels == 2) {
                m_cRequestedChannels.iInChannels = 0;
                m_uPendingChangeDirection = 2;
            }
            if (!out && m_cRequestedChannels.iInChannels == 2) {
                m_cRequestedChannels.iOutChannels = 0;
                m_uPendingChangeDirection = 1;
            }
            setSettings(m_cRequestedChannels, m_uPendingChangeDirection == 1, false, false);
            // The IO thread hands both copies to every IOProc call, so they must follow the
            // settings just applied.
            m_cIOProcSettingsA = m_cIOProcSettingsB = m_cRequestedChannels;
            m_bRebuildBuffers = true;
        }
        ++m_iStartedIOProcs;
    } else {
        --m_iStartedIOProcs;
    }
    const AudioDeviceID id = getAudioDeviceID();
    // The stream goes down only when both counts are zero, since a null start keeps it up without
    // any IOProc.
    if (m_iStartedIOProcs.load() == 0 && mNullIOProcStartStopCount == 0 && hardwareState() != 0) {
        DbgPrint("HAL: %s", "USB MUST BE STOPPED  RIGHT HERE");
        if (m_pPlugIn) {
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceIsRunning);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceIsRunning);
        }
        setHardwareState(0);
        callDetach();
    }
    // Tested after a stop as well: if a failed attach left the state at 0 while another IOProc is
    // still started, this tries again.
    if (hardwareState() == 0 && m_iStartedIOProcs.load() > 0) {
        DbgPrint("HAL: %s", "USB MUST BE STARTED  RIGHT HERE");
        if (m_pPlugIn) {
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceIsRunning);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceIsRunning);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false,
                                               kAudioDevicePropertyDeviceIsRunningSomewhere);
            AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true,
                                               kAudioDevicePropertyDeviceIsRunningSomewhere);
        }
        // The channel counts may have changed above, and onUSBProc skips a pass when the buffers'
        // channels disagree with the ring's.
        if (m_bRebuildBuffers) {
            m_bRebuildBuffers = false;
            createIOBuffers();
        }
        prepareHardware();
    }
    // True does not mean the stream runs: the IO thread attaches later, and attachStream puts the
    // state back to 0 if that fails.
    return true;
}
