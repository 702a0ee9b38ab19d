// The simulated audio server ("coreaudiod"): one process that loads an Audio
// Server plug-in bundle through CFPlugIn, hands it a host interface at
// Initialize and reads its objects as the real server does.
//
// The host interface:
// - PropertiesChanged: every notice is recorded (also those that come while
//   Initialize runs); a change of the plug-in's device list makes the server
//   read the list again on its own queue and note which devices came or went.
// - CopyFromStorage / WriteToStorage / DeleteFromStorage: deep copies in and
//   out, kept per plug-in bundle in a property-list file on the machine, so
//   that a later server on the same machine reads what an earlier one wrote.
// - RequestDeviceConfigurationChange: queued and performed on the server's
//   own configuration queue: the device's IO thread (if any) is held between
//   two cycles, the device's IO is stopped (StopIO for each running start;
//   with stopIOForChanges false it is only held), the plug-in's
//   PerformDeviceConfigurationChange gets the action and the change info
//   exactly as requested, IO starts again, the device's properties are read
//   again, and the IO thread reads the device's formats, rate, latencies and
//   safety offsets afresh and takes up the device's new timeline.
//
// Calls come from the owner's thread; what runs in the server process runs
// in its task.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <sim/AudioServerIO.h>
#include <sim/HostProcess.h>
#include <sim/PropertyWalker.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct dispatch_queue_s* dispatch_queue_t;

namespace sim {

struct AudioServerOptions {
    int pid = 88;
    std::string name = "coreaudiod";
    int uid = -1;  // < 0: a new user
    // Where the plug-ins' storage is kept (a machine path).
    std::string storagePath = "/Library/Preferences/Audio/com.tembra.orvex.audioserver.storage.plist";
    // A configuration change stops and starts the device's IO around it
    // (false: the IO thread is only held while the change runs).
    bool stopIOForChanges = true;
};

struct PropertyNotice {
    AudioObjectID objectID;
    std::vector<AudioObjectPropertyAddress> addresses;
    bool duringInitialize;
};

struct ConfigurationChange {
    AudioObjectID deviceID;
    UInt64 action;
    void* changeInfo;
    OSStatus status = 0;        // of PerformDeviceConfigurationChange
    bool ioWasRunning = false;  // IO was paused for it and resumed after
    bool ioStopped = false;     // by StopIO and StartIO (not only held)
    bool performed = false;
    uint64_t requestedAt = 0;  // machine time of the request
};

class AudioServer {
  public:
    static constexpr const char* kPlugInFolder = "/Library/Audio/Plug-Ins/HAL";

    explicit AudioServer(const AudioServerOptions& options = {});
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    HostProcess& process() { return m_process; }
    const std::string& error() const { return m_error; }

    // Loads the bundle at the machine path, makes its instance for the Audio
    // Server plug-in type and asks it for the driver interface (releasing the
    // instance's own reference). False (see error()) when any step fails.
    bool load(const std::string& bundlePath);
    AudioServerPlugInDriverRef driver() const { return m_driver; }
    const std::string& bundleIdentifier() const { return m_bundleID; }
    // A driver that is in the process already (a test's stand-in of a
    // plug-in), served as if it had been loaded from that bundle.
    void adoptDriver(AudioServerPlugInDriverRef driver, const std::string& bundleIdentifier);
    // The host interface the plug-in gets at Initialize.
    AudioServerPlugInHostRef hostInterface() const;

    // The plug-in's Initialize with this server's host interface.
    OSStatus initialize();

    // The walker of this server's process (run its calls through run()).
    PropertyWalker walker() const { return PropertyWalker(m_driver, m_process.pid()); }
    std::vector<WalkedObject> walk();
    WalkedObject readObject(AudioObjectID objectID);
    std::vector<AudioObjectID> deviceList();

    // Waits until the server's and the plug-in's queues have run dry (at most a
    // minute of machine time).
    bool settle();

    // Notices received, in order.
    std::vector<PropertyNotice> notices() const;
    void clearNotices();
    // What the server noticed of the device list: "device 32 added", "device
    // 32 removed", in order.
    std::vector<std::string> events() const;

    // IO of a device as clients start and stop it (StartIO/StopIO with
    // client 0); the count of running starts.
    OSStatus startIO(AudioObjectID deviceID);
    OSStatus stopIO(AudioObjectID deviceID);
    int ioCount(AudioObjectID deviceID) const;

    // Starts the device's IO and an IO thread in the server's process that
    // runs the device's cycle with the client (see AudioServerIO.h): the
    // device's figures and StartIO's status. One thread per device.
    IOReport startIOThread(AudioObjectID deviceID, IOClient& client, const IOThreadOptions& options = {});
    // Stops the thread, then the device's IO; what the thread did.
    IOReport stopIOThread(AudioObjectID deviceID);
    bool ioThreadRunning(AudioObjectID deviceID) const;

    // Property writes as a client of the server makes them (through the
    // plug-in's table, in the server's process).
    OSStatus setNominalSampleRate(AudioObjectID deviceID, Float64 rate);
    OSStatus setPhysicalFormat(AudioObjectID streamID, const AudioStreamBasicDescription& format);
    // The stream's physical format, or a zeroed one.
    AudioStreamBasicDescription physicalFormat(AudioObjectID streamID);
    // The IO thread's figures as it last read them (at its start or after
    // the latest change); empty without a thread.
    IOReport ioReport(AudioObjectID deviceID) const;

    // Requests received and performed, in order.
    std::vector<ConfigurationChange> configurationChanges() const;
    // The device's properties as read after its latest configuration change.
    WalkedObject rereadAfterChange(AudioObjectID deviceID) const;

    // A copy of what the storage holds for the loaded plug-in (null when
    // nothing), for the caller to release.
    CFDictionaryRef copyStorage() const;

    // Runs the queues dry and ends the process.
    void end();

    template <class F>
    auto run(F&& f) {
        return m_process.run(std::forward<F>(f));
    }

  private:
    struct Host;
    struct IOThread;
    static AudioServer& of(AudioServerPlugInHostRef host);
    static OSStatus hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                          UInt32 numberAddresses,
                                          const AudioObjectPropertyAddress* addresses);
    static OSStatus hostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                        CFPropertyListRef* data);
    static OSStatus hostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                       CFPropertyListRef data);
    static OSStatus hostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key);
    static OSStatus hostRequestDeviceConfigurationChange(AudioServerPlugInHostRef host,
                                                         AudioObjectID deviceID, UInt64 changeAction,
                                                         void* changeInfo);

    void readStorageFile();
    bool writeStorageFile();  // caller holds m_lock
    void deviceListChanged();
    void performChange(size_t index);

    AudioServerOptions m_options;
    HostProcess m_process;
    std::unique_ptr<Host> m_host;
    AudioServerPlugInDriverRef m_driver = nullptr;
    std::string m_bundleID;
    std::string m_error;
    dispatch_queue_t m_queue = nullptr;  // the server's own queue

    mutable std::mutex m_lock;
    bool m_initializing = false;
    std::vector<PropertyNotice> m_notices;
    std::vector<std::string> m_events;
    std::vector<AudioObjectID> m_knownDevices;
    std::map<AudioObjectID, int> m_io;
    std::vector<ConfigurationChange> m_changes;
    std::map<AudioObjectID, WalkedObject> m_afterChange;
    std::map<AudioObjectID, std::shared_ptr<IOThread>> m_ioThreads;
    CFMutableDictionaryRef m_storage = nullptr;  // every plug-in's, by bundle identifier
};

}  // namespace sim
