// One client IOProc registered on a HAL device: the proc, its client data,
// which directions it uses, and whether it is started. For the IOProc-ID form
// of registration the entry's address is the ID the client holds.
//
// Threads: registration, start and stop come from host threads; the device's
// IO thread calls the proc. The flags are atomic because both sides write
// them (a usage set by the host lasts until the entry's next call).
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <atomic>

#include "KVObject.h"
#include "QsDriverSettings.h"

class KVOSXDevice;

class IOProcEntry : public KVObject {
  public:
    IOProcEntry(KVOSXDevice* device, AudioDeviceIOProc proc, void* clientData);

    bool hasIOProc(AudioDeviceIOProc proc) const;
    bool hasIOProcWithClientData(AudioDeviceIOProc proc, void* clientData) const;
    bool hasIOProcIn() const { return m_pIOProc && m_bInput.load(); }
    bool hasIOProcOut() const { return m_pIOProc && m_bOutput.load(); }
    // The entry's address as the ID a client holds.
    AudioDeviceIOProcID id() const;
    bool isID(AudioDeviceIOProcID id) const { return id == this->id(); }

    void setStreamUsage(const AudioHardwareIOProcStreamUsage& usage, bool isInput);
    void getStreamUsage(AudioHardwareIOProcStreamUsage& usage, bool isInput) const;
    void setClientData(void* clientData) { m_pClientData.store(clientData); }

    // Under the device's state lock.
    bool start();
    bool stop();
    bool isStarted() const { return m_bStarted.load(); }

    // One IO cycle; true when the proc's output is to be mixed.
    bool callIOProc(AudioObjectID deviceID, const AudioTimeStamp* now, const AudioBufferList* input,
                    const AudioTimeStamp* inputTime, AudioBufferList* output,
                    const AudioTimeStamp* outputTime, const QsChannelSettings& settingsA,
                    const QsChannelSettings& settingsB);

    KVOSXDevice* const m_pDevice;
    const AudioDeviceIOProc m_pIOProc;

  private:
    std::atomic<void*> m_pClientData;
    std::atomic<bool> m_bInput{true};
    std::atomic<bool> m_bOutput{true};
    std::atomic<bool> m_bStarted{false};
};
