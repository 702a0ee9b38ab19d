// The MIDI server of the simulated machine: a process ("MIDIServer") whose
// server thread runs its run loop, restores the setup it kept (devices,
// entities, endpoints and their properties, a property list under the
// machine's root), loads every driver bundle in "/Library/Audio/MIDI
// Drivers" through CFPlugIn, asks it for the second driver interface, drops
// the factory's reference and starts it with the devices it kept for it.
// Its sending thread hands applications' packets to the owning driver's Send
// with the destination's refCons, under the endpoint's lock; what drivers
// receive on their sources goes into a log per source, which applications
// (MIDIApplication) read.
//
// Calls come from any thread outside the server; they wait (on the machine's
// clock) for the server's threads where they must.
#pragma once

#include <CoreMIDI/MIDIDriver.h>
#include <sim/HostProcess.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class WaitQueue;

// One MIDI message or chunk as the server passes it on: its time stamp
// (host time) and bytes.
struct MIDIPacketRecord {
    MIDITimeStamp time = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const MIDIPacketRecord&) const = default;
};

// The packets of a packet list, in order.
std::vector<MIDIPacketRecord> packetsOf(const MIDIPacketList* list);

constexpr const char* kMIDIDriversFolder = "/Library/Audio/MIDI Drivers";
constexpr const char* kMIDISetupFile = "/Library/Audio/MIDI Configurations/MIDIServer Setup.plist";

class MIDIServer {
  public:
    struct Options {
        int pid = 97;
        std::string name = "MIDIServer";
        int uid = -1;
        std::string driversFolder = kMIDIDriversFolder;
        std::string setupFile = kMIDISetupFile;
    };
    MIDIServer();
    explicit MIDIServer(Options options);
    ~MIDIServer();
    MIDIServer(const MIDIServer&) = delete;
    MIDIServer& operator=(const MIDIServer&) = delete;

    // Starts the server's threads and its drivers; returns once every
    // driver's Start has returned. False when the server thread could not
    // run; a driver that fails to load is only noted (errors()).
    bool start();
    // Stops and releases every driver on the server thread, keeps the setup
    // in its file, ends the threads and then the process.
    void stop();
    bool running() const { return m_running; }

    // Runs `work` on the server thread (in its run loop) and waits for it.
    void perform(const std::function<void()>& work);

    // Sends the packets to a destination through its driver, on the sending
    // thread; the driver's status (kMIDIUnknownEndpoint for an endpoint that
    // is no destination, kMIDINoConnection when no driver owns it).
    OSStatus send(MIDIEndpointRef destination, const std::vector<MIDIPacketRecord>& packets);
    // What a source received from its `from`-th packet on (the oldest are
    // dropped after 65536 packets); *next is the count received so far.
    std::vector<MIDIPacketRecord> received(MIDIEndpointRef source, uint64_t from = 0,
                                           uint64_t* next = nullptr) const;

    HostProcess& process() { return *m_process; }
    // Drivers loaded: bundle file name and its MIDIDriverRef.
    std::vector<std::pair<std::string, MIDIDriverRef>> drivers() const;
    const std::vector<std::string>& errors() const { return m_errors; }
    const Options& options() const { return m_options; }

  private:
    struct Job;
    struct SendJob;
    struct SourceLog {
        std::deque<MIDIPacketRecord> packets;
        uint64_t dropped = 0;
    };

    void serverThread();
    void sendThread();
    void loadDrivers();
    void stopDrivers();
    void restoreSetup();
    void saveSetup();
    void onReceived(MIDIEndpointRef source, const MIDIPacketList* list);
    OSStatus sendNow(MIDIEndpointRef destination, const std::vector<MIDIPacketRecord>& packets);
    static void performJobs(void* info);

    Options m_options;
    std::unique_ptr<HostProcess> m_process;
    bool m_running = false;
    std::vector<std::string> m_errors;

    mutable std::mutex m_lock;
    std::unique_ptr<WaitQueue> m_changed;  // any job done, thread state changed
    CFRunLoopRef m_runLoop = nullptr;
    CFRunLoopSourceRef m_jobSource = nullptr;
    std::deque<Job*> m_jobs;
    std::deque<SendJob*> m_sends;
    bool m_serverUp = false, m_serverDown = false;
    bool m_senderUp = false, m_senderDown = false, m_stopSender = false;
    std::vector<std::pair<std::string, MIDIDriverRef>> m_drivers;
    std::map<MIDIEndpointRef, SourceLog> m_received;
};

// A MIDI application: a process of its own that finds the setup's endpoints,
// sends to a destination and reads what arrived at a source since its last
// read, all through the server.
class MIDIApplication {
  public:
    MIDIApplication(MIDIServer& server, int pid, const std::string& name);
    ~MIDIApplication();

    // The setup's endpoints by name of their device ("" any), in order.
    std::vector<MIDIEndpointRef> destinations(const std::string& deviceName = "") const;
    std::vector<MIDIEndpointRef> sources(const std::string& deviceName = "") const;
    OSStatus send(MIDIEndpointRef destination, const std::vector<MIDIPacketRecord>& packets);
    // New packets of the source since the last read.
    std::vector<MIDIPacketRecord> read(MIDIEndpointRef source);
    HostProcess& process() { return m_process; }

  private:
    MIDIServer& m_server;
    HostProcess m_process;
    std::map<MIDIEndpointRef, uint64_t> m_read;
};

// The name of the device an endpoint belongs to ("" when it has none).
std::string midiDeviceNameOf(MIDIEndpointRef endpoint);

}  // namespace sim
