// The audio hardware layer of a simulated process, as the host program that
// plays the process's CoreAudio framework provides it: the HAL plug-in
// calls (object ID claims, created and died objects, property changes,
// listeners) of the process's threads reach the host installed for it.
// Without one they answer kAudioHardwareNotRunningError.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwarePlugIn.h>
#include <mach/mach_types.h>

namespace sim {

class HALHost {
  public:
    virtual OSStatus claimAudioDeviceID(AudioHardwarePlugInRef plugIn, AudioDeviceID* outDevice) = 0;
    virtual OSStatus claimAudioStreamID(AudioHardwarePlugInRef plugIn, AudioDeviceID owner,
                                        AudioStreamID* outStream) = 0;
    virtual OSStatus devicesCreated(AudioHardwarePlugInRef plugIn, UInt32 count,
                                    const AudioDeviceID* devices) = 0;
    virtual OSStatus devicesDied(AudioHardwarePlugInRef plugIn, UInt32 count,
                                 const AudioDeviceID* devices) = 0;
    virtual OSStatus streamsCreated(AudioHardwarePlugInRef plugIn, AudioDeviceID owner, UInt32 count,
                                    const AudioStreamID* streams) = 0;
    virtual OSStatus streamsDied(AudioHardwarePlugInRef plugIn, AudioDeviceID owner, UInt32 count,
                                 const AudioStreamID* streams) = 0;
    virtual OSStatus devicePropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID device,
                                           UInt32 channel, Boolean isInput,
                                           AudioDevicePropertyID property) = 0;
    virtual OSStatus streamPropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID owner,
                                           AudioStreamID stream, UInt32 channel,
                                           AudioDevicePropertyID property) = 0;
    virtual OSStatus objectPropertiesChanged(AudioHardwarePlugInRef plugIn, AudioObjectID object,
                                             UInt32 count, const AudioObjectPropertyAddress* addresses) = 0;
    virtual OSStatus addPropertyListener(AudioHardwarePropertyID property,
                                         AudioHardwarePropertyListenerProc listener, void* clientData) = 0;
    virtual OSStatus removePropertyListener(AudioHardwarePropertyID property,
                                            AudioHardwarePropertyListenerProc listener) = 0;

  protected:
    ~HALHost() = default;
};

// The host of a process (null: none). The host outlives its installation.
void setHALHost(task_t task, HALHost* host);
HALHost* halHost(task_t task);

}  // namespace sim
