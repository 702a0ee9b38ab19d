// A CoreAudio client process of the simulated machine, as the system's audio
// hardware layer runs it: a named process (task, user, log) whose main thread
// runs its main run loop, which loads the HAL plug-in bundle through
// CFPlugIn, asks for the newest interface, initializes it and calls its table
// from the main thread or from host threads. It is the plug-in's host: it
// hands out object IDs, takes created and died devices and streams, property
// changes and listeners, and records every such call in order. A test can make
// a claim or a DevicesCreated fail.
//
// The calls come from the host program's own thread (a test); each one runs
// on a thread of the process and returns when it is done.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sim/HALHost.h>
#include <sim/HostProcess.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

class WaitQueue;

// One call of the plug-in to its host.
struct HALHostCall {
    enum class Kind {
        ClaimDeviceID,
        ClaimStreamID,
        DevicesCreated,
        DevicesDied,
        StreamsCreated,
        StreamsDied,
        DevicePropertyChanged,
        StreamPropertyChanged,
        ObjectPropertiesChanged,
        ListenerAdded,
        ListenerRemoved,
    };
    Kind kind = Kind::ClaimDeviceID;
    OSStatus status = 0;  // what the host answered
    // The claimed or changed device, the owner of streams, the object of a
    // change; 0 for a listener.
    AudioObjectID device = 0;
    // Created or died devices or streams; the claimed stream; the changed stream.
    std::vector<AudioObjectID> objects;
    UInt32 channel = 0;
    bool isInput = false;
    UInt32 selector = 0;  // the property (the first one of a list), or the listened hardware property
    std::vector<AudioObjectPropertyAddress> addresses;  // every property of a list
    UInt64 hostTime = 0;                                // when it came
    bool onMainThread = false;                          // on the process's main thread
};
const char* kindName(HALHostCall::Kind kind);

class CoreAudioClient final : public HALHost {
  public:
    // uid < 0: a new user with an empty home.
    CoreAudioClient(int pid, const std::string& name, int uid = -1);
    // As end().
    ~CoreAudioClient();
    CoreAudioClient(const CoreAudioClient&) = delete;
    CoreAudioClient& operator=(const CoreAudioClient&) = delete;

    int pid() const { return m_process.pid(); }
    task_t task() const { return m_process.task(); }
    HostProcess& process() { return m_process; }
    const std::string& error() const { return m_error; }

    // On the main thread: loads the bundle at its machine path, makes the
    // plug-in with the first factory for the HAL plug-in type, asks for the
    // newest interface (giving the first reference back) and Initializes it.
    // False (see error()) when a step fails; the Initialize status is kept.
    bool start(const std::string& bundleMachinePath);
    // The same with a factory linked into the host program.
    bool startWith(CFPlugInFactoryFunction factory);
    // start() without waiting: the main thread starts while the caller goes
    // on (processes that start together); finishStart waits and answers.
    void startAsync(const std::string& bundleMachinePath);
    bool finishStart();
    AudioHardwarePlugInRef plugIn() const { return m_plugIn; }
    AudioHardwarePlugInInterface& table() const { return **m_plugIn; }
    OSStatus initializeStatus() const { return m_initializeStatus; }
    // On the main thread: Teardown, then Release; Release's count, or -1
    // when there was no plug-in.
    long stop();

    // Runs f on the process's main thread, or on a new host thread of it, and
    // returns its result.
    template <class F>
    auto onMainThread(F&& f) -> decltype(f()) {
        return runOn(true, std::forward<F>(f));
    }
    template <class F>
    auto onHostThread(F&& f) -> decltype(f()) {
        return runOn(false, std::forward<F>(f));
    }

    std::vector<HALHostCall> calls() const;
    void clearCalls();
    // Devices created and not died, in creation order, and their streams.
    std::vector<AudioDeviceID> devices() const;
    std::vector<AudioStreamID> streams(AudioDeviceID device) const;
    // The calls of one kind, in order.
    std::vector<HALHostCall> calls(HALHostCall::Kind kind) const;
    // Every property change (device, stream and object ones) as one list of
    // (object, selector, direction) in the order they came; a list of
    // properties counts one entry per address. Objects are the device for a
    // device change and the stream for a stream change.
    struct Change {
        HALHostCall::Kind kind;
        AudioObjectID object;
        UInt32 selector;
        bool isInput;
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> changes() const;
    // Property changes wait this long on the machine clock before they are
    // recorded (a host that is slow to take them); 0: none.
    void setChangeDelay(uint64_t nanoseconds);

    // The plug-in's table called as a client of the audio hardware layer
    // calls it, each on a new host thread of the process. Properties in the
    // legacy form (device or stream, channel, direction) and in the object
    // form (object, address).
    OSStatus deviceGetProperty(AudioDeviceID device, UInt32 channel, bool isInput,
                               AudioDevicePropertyID selector, UInt32& size, void* data);
    OSStatus deviceGetPropertyInfo(AudioDeviceID device, UInt32 channel, bool isInput,
                                   AudioDevicePropertyID selector, UInt32* size, Boolean* writable);
    OSStatus deviceSetProperty(AudioDeviceID device, UInt32 channel, bool isInput,
                               AudioDevicePropertyID selector, UInt32 size, const void* data);
    OSStatus streamGetProperty(AudioStreamID stream, UInt32 channel, AudioDevicePropertyID selector,
                               UInt32& size, void* data);
    OSStatus streamSetProperty(AudioStreamID stream, UInt32 channel, AudioDevicePropertyID selector,
                               UInt32 size, const void* data);
    OSStatus objectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32& size, void* data);
    OSStatus objectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32& size);
    OSStatus objectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 size, const void* data);
    bool objectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
    // A fixed-size value in the legacy form.
    template <class T>
    OSStatus get(AudioDeviceID device, bool isInput, AudioDevicePropertyID selector, T& value,
                 UInt32 channel = 0) {
        UInt32 size = sizeof(T);
        return deviceGetProperty(device, channel, isInput, selector, size, &value);
    }
    template <class T>
    OSStatus set(AudioDeviceID device, bool isInput, AudioDevicePropertyID selector, const T& value,
                 UInt32 channel = 0) {
        return deviceSetProperty(device, channel, isInput, selector, sizeof(T), &value);
    }
    // IOProcs: registered by proc or by ID, started and stopped (a null proc
    // starts the device without one).
    OSStatus addIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData);
    OSStatus removeIOProc(AudioDeviceID device, AudioDeviceIOProc proc);
    OSStatus createIOProcID(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& id);
    OSStatus destroyIOProcID(AudioDeviceID device, AudioDeviceIOProcID id);
    OSStatus startDevice(AudioDeviceID device, AudioDeviceIOProcID procOrID);
    OSStatus stopDevice(AudioDeviceID device, AudioDeviceIOProcID procOrID);
    OSStatus currentTime(AudioDeviceID device, AudioTimeStamp& time);

    // Listeners registered now for a hardware property.
    int listenerCount(AudioHardwarePropertyID property) const;
    // The hardware property changed: its listeners run on a host thread.
    void changeHardwareProperty(AudioHardwarePropertyID property);

    // The claim after `successes` more successful claims answers `status`
    // (once).
    void failClaim(int successes, OSStatus status);
    // The next DevicesCreated answers `status` and creates nothing.
    void failDevicesCreated(OSStatus status);

    // stop() if the plug-in is still there, then the main thread ends and the
    // process dies (its bundle copy is unloaded, its connections go).
    void end();
    bool ended() const { return m_process.ended(); }

    // HALHost: what the plug-in calls.
    OSStatus claimAudioDeviceID(AudioHardwarePlugInRef plugIn, AudioDeviceID* outDevice) override;
    OSStatus claimAudioStreamID(AudioHardwarePlugInRef plugIn, AudioDeviceID owner,
                                AudioStreamID* outStream) override;
    OSStatus devicesCreated(AudioHardwarePlugInRef plugIn, UInt32 count,
                            const AudioDeviceID* devices) override;
    OSStatus devicesDied(AudioHardwarePlugInRef plugIn, UInt32 count, const AudioDeviceID* devices) override;
    OSStatus streamsCreated(AudioHardwarePlugInRef plugIn, AudioDeviceID owner, UInt32 count,
                            const AudioStreamID* streams) override;
    OSStatus streamsDied(AudioHardwarePlugInRef plugIn, AudioDeviceID owner, UInt32 count,
                         const AudioStreamID* streams) override;
    OSStatus devicePropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID device, UInt32 channel,
                                   Boolean isInput, AudioDevicePropertyID property) override;
    OSStatus streamPropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID owner, AudioStreamID stream,
                                   UInt32 channel, AudioDevicePropertyID property) override;
    OSStatus objectPropertiesChanged(AudioHardwarePlugInRef plugIn, AudioObjectID object, UInt32 count,
                                     const AudioObjectPropertyAddress* addresses) override;
    OSStatus addPropertyListener(AudioHardwarePropertyID property, AudioHardwarePropertyListenerProc listener,
                                 void* clientData) override;
    OSStatus removePropertyListener(AudioHardwarePropertyID property,
                                    AudioHardwarePropertyListenerProc listener) override;

  private:
    template <class F>
    auto runOn(bool main, F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            run(main, [&] { f(); });
        } else {
            std::optional<R> result;
            run(main, [&] { result.emplace(f()); });
            return result ? std::move(*result) : R{};  // nothing runs once the process ended
        }
    }
    void run(bool main, const std::function<void()>& job);
    void mainThreadBody();
    static void performJobs(void* info);
    bool startOnMain(const std::function<void*()>& make);
    // On the main thread: make the plug-in, ask for its interface, Initialize.
    bool startBody(const std::function<void*()>& make);
    void record(HALHostCall call);
    bool onMain() const;

    HostProcess m_process;
    std::string m_error;
    AudioHardwarePlugInRef m_plugIn = nullptr;
    OSStatus m_initializeStatus = 0;

    // The main thread and its jobs.
    struct Main;
    Main* m_main;

    mutable std::mutex m_lock;
    std::vector<HALHostCall> m_calls;
    AudioObjectID m_nextID = 100;
    std::vector<AudioDeviceID> m_devices;
    std::map<AudioDeviceID, std::vector<AudioStreamID>> m_streams;
    struct Listener {
        AudioHardwarePropertyID property;
        AudioHardwarePropertyListenerProc proc;
        void* clientData;
    };
    std::vector<Listener> m_listeners;
    int m_claimsBeforeFailure = -1;
    OSStatus m_claimFailure = 0;
    std::optional<OSStatus> m_devicesCreatedFailure;
    std::atomic<uint64_t> m_changeDelay{0};
};

}  // namespace sim
