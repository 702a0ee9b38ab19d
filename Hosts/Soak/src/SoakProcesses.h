// The soak's client processes. Each is a simulated process (its own task)
// whose threads use the kernel extension the way the package's user-space
// parts do: CoreAudio players (a HAL plug-in's or the Audio Server plug-in's
// connection) that play their field's code and recover broken streams as
// those plug-ins do, a reader of the input ring, the MIDI driver's side of
// the MIDI connection, a control panel's control requests, a watcher of the
// service's state changes, and a hostile client.
//
// A process follows the device across an unplug: when its service is
// terminated it lets go of everything and looks for the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mach/mach_types.h>

#include "SoakWorld.h"

struct AudioSM;
struct DriverSM;

namespace sim {
class OrvexService;
class OrvexConnection;
class OrvexMidiClient;
}  // namespace sim

namespace sim::soak {

class Process {
  public:
    Process(World& world, int pid, const std::string& name);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start();
    // The process dies where it stands: its task goes, and its threads end at
    // their next turn without touching anything of it.
    void kill();
    // It ends at its next turn, closing what it holds.
    void quit() { m_quit = true; }
    bool ended() const { return m_threads == 0 && m_started; }
    bool killed() const { return m_killed; }
    const std::string& name() const { return m_name; }

  protected:
    virtual void body() = 0;
    // Runs `fn` on a thread of the process.
    void runThread(std::function<void()> fn);
    bool going() const { return !m_killed && !m_quit; }
    bool quitting() const { return m_quit && !m_killed; }
    // Runs the thread's run loop (or sleeps, without one) for `ns`; false
    // once the process is to end.
    bool pause(uint64_t ns);

    // The service, found anew after a termination; false while there is none.
    bool haveService();
    void dropService();

    World& m_world;
    int m_pid;
    std::unique_ptr<OrvexService> m_service;

  private:
    task_t m_task;
    std::string m_name;
    bool m_started = false, m_killed = false, m_quit = false;
    int m_threads = 0;
};

// A CoreAudio client that plays its field.
class Player : public Process {
  public:
    Player(World& world, int pid, Owner& owner);
    Owner& owner() { return m_owner; }

  private:
    void body() override;
    void ioThread();
    bool open();
    void close();
    void recover();
    void writeAhead(uint64_t now);

    Owner& m_owner;
    std::unique_ptr<OrvexConnection> m_connection;
    AudioSM* m_ring = nullptr;  // valid while m_ringLive
    bool m_ringLive = false;
    bool m_running = false;
    uint32_t m_lastOut = 0, m_lastStart = 0, m_written = 0;
    bool m_havePosition = false;
    std::vector<int32_t> m_frames;
};

// Reads the device's input ring and hands every frame to the checker.
class Reader : public Process {
  public:
    Reader(World& world, int pid);
    struct Block {
        uint64_t timeNs;
        uint64_t epoch;     // counts the input streams the reader saw begin
        uint32_t position;  // input ring position of the first frame
        std::vector<int32_t> samples;
    };
    std::vector<Block> take();

  private:
    void body() override;
    std::unique_ptr<OrvexConnection> m_connection;
    const AudioSM* m_ring = nullptr;
    uint32_t m_position = 0;
    bool m_havePosition = false;
    uint64_t m_epoch = 0;
    std::vector<Block> m_blocks;
};

// The MIDI driver's side: sends numbered SysEx messages and takes what comes back.
class MidiProcess : public Process {
  public:
    MidiProcess(World& world, int pid);

  private:
    void body() override;
    std::unique_ptr<OrvexMidiClient> m_client;
    Rng m_rng;
    uint32_t m_nextSeq = 0;
    std::vector<uint8_t> m_pending;  // the rest of a message the queue did not take
};

// A control panel: control requests at random times.
class ControlProcess : public Process {
  public:
    ControlProcess(World& world, int pid);

  private:
    void body() override;
    std::unique_ptr<OrvexConnection> m_connection;
    Rng m_rng;
};

// Hears every state change and the service's termination and publication.
class Watcher : public Process {
  public:
    Watcher(World& world, int pid);

  private:
    void body() override;
    void announce(uint64_t timeNs, uint32_t type);
};

// Attaches an output ring and scribbles on the driver block and on its
// ring's words (its samples stay silent) until it ends.
class Hostile : public Process {
  public:
    Hostile(World& world, int pid, uint64_t seed);

  private:
    void body() override;
    std::unique_ptr<OrvexConnection> m_connection;
    Rng m_rng;
};

}  // namespace sim::soak
