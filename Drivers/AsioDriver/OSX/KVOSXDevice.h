// The HAL plug-in's audio device: one object per kernel-extension service,
// with one input and one output stream towards the host. It is its own
// kernel connection (DriverConnection) and is reference counted (KVObject):
// the device manager's list, the plug-in object's list and every lookup hold
// a reference, and the last one to go ends it.
//
// What the plug-in object and the device manager use is here: construction
// from a service, init, opening and closing, the removal protocol and the
// host's object IDs. The device's IO path (IOProcs, the IO thread and its
// clock, stream formats) and its handling of the kernel's state changes go
// through KVHALPending until they are written.
//
// Threads: init, closeDevice and onRemoveEvent run on the main run loop;
// the IDs are read by host threads and changed on the main run loop (and by
// an ending IO thread), so they are atomic.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <IOKit/IOKitLib.h>

#include <atomic>

#include "DriverConnection.h"
#include "KVObject.h"

class DeviceManagerClient;
class OSXDeviceManager;

class KVOSXDevice : public KVObject, public DriverConnection {
  public:
    // The connection opens itself; init tells whether it is usable.
    KVOSXDevice(AudioHardwarePlugInRef plugIn, DeviceManagerClient* client, io_service_t service,
                OSXDeviceManager* manager);
    ~KVOSXDevice() override;

    bool init();
    bool openDevice();
    bool isDeviceOpen() const;
    // Detaches from the kernel's stream (and, with stopThread, ends the IO
    // thread and forgets the IOProcs).
    void closeDevice(bool stopThread);
    // The service went: the manager removes the device now, or its IO
    // thread does as it ends.
    void onRemoveEvent();

    void setAudioIDs(AudioDeviceID device, AudioStreamID inputStream, AudioStreamID outputStream);
    AudioDeviceID getAudioDeviceID() const { return m_uDeviceID.load(); }
    AudioStreamID getInAudioStreamID() const { return m_uInStreamID.load(); }
    AudioStreamID getOutAudioStreamID() const { return m_uOutStreamID.load(); }

    // The general-interest notification the manager registered (0: none);
    // the device releases it.
    void setInterestNotification(io_object_t notification);
    static void ServiceInterestCallback(void* refCon, io_service_t service, uint32_t messageType,
                                        void* argument);

    OSXDeviceManager* getDeviceManager() const { return m_pDeviceManager; }
    DeviceManagerClient* getClient() const { return m_pClient; }
    AudioHardwarePlugInRef getPlugIn() const { return m_pPlugIn; }

    // The IO path.
    bool addIOProc(AudioDeviceIOProc proc, void* clientData);
    bool removeIOProc(AudioDeviceIOProc proc);
    // Null when none was made.
    AudioDeviceIOProcID addIOProcID(AudioDeviceIOProc proc, void* clientData);
    bool removeIOProcID(AudioDeviceIOProcID procID);
    void setStartingStream(bool starting) { m_bStartingStream = starting; }
    bool isStartingStream() const { return m_bStartingStream; }
    bool onDeviceStartProcOrID(AudioDeviceIOProcID procOrID);
    bool onDeviceStopProcOrID(AudioDeviceIOProcID procOrID);
    OSStatus onDeviceGetCurrentTime(AudioTimeStamp* time);
    // The current stream format of a direction.
    OSStatus getStreamFormat(bool input, AudioStreamBasicDescription* description, bool physical,
                             UInt32 channelCap);

  private:
    void releaseInterestNotification();

    io_object_t m_uInterestNotification;
    bool m_bDeviceOpen;
    std::atomic<bool> m_bStartingStream;
    std::atomic<AudioDeviceID> m_uDeviceID;
    std::atomic<AudioStreamID> m_uInStreamID;
    std::atomic<AudioStreamID> m_uOutStreamID;
    // 0 no IO thread, 1 remove the device when it ends, 2 running.
    std::atomic<UInt32> m_uThreadState;
    AudioHardwarePlugInRef m_pPlugIn;
    DeviceManagerClient* m_pClient;
    OSXDeviceManager* m_pDeviceManager;
};
