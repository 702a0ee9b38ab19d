// The simulated machine's USB host controller: a root hub with ports, the
// devices and hubs plugged into them, pipes to their endpoints and the
// schedules that move transfers on the machine's one clock.
//
// Bus work runs on the controller's bus thread at (micro)frame boundaries:
// a frame is 1 ms; a high-speed bus divides it into eight 125-us
// microframes. Isochronous entries are served at their own (micro)frame: an
// OUT entry's bytes are taken from the caller's buffer then, not at
// submission; an IN entry's bytes land then. A transfer completes after its
// last frame. Bulk and interrupt data land packet by packet as the device
// delivers them. Control requests are answered at the next frame boundary.
//
// Completions of asynchronous transfers run on completion threads, never on
// the submitter's stack: they may submit again. How they may block depends
// on the controller's completion context: with Threads, a completion that
// blocks hands the following ones to another thread; with Workloop they run
// on one thread, as on the real system's USB workloop, where a completion may
// wait for a lock but one that sleeps, waits for anything else or sends a
// synchronous request is reported as a fault (synchronous requests complete
// through the workloop too). In stepped-clock mode everything happens in a
// fixed order: moving the clock runs every frame's work in turn (exploring,
// a completion may come late by a seeded delay, never before an earlier one
// of its pipe).
//
// Thread safety: every public operation may be called from any thread, also
// from inside a completion. Never call it from a Function's callbacks except
// through BusLink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <sim/usb/Descriptors.h>
#include <sim/usb/Function.h>
#include <sim/usb/Types.h>

namespace sim::usb {

enum class CompletionContext : uint8_t { Threads, Workloop };
// What new controllers take unless their options say otherwise.
CompletionContext defaultCompletionContext();
void setDefaultCompletionContext(CompletionContext context);

using DeviceId = uint32_t;
using PipeId = uint32_t;
constexpr DeviceId kNoDeviceId = 0;
constexpr PipeId kNoPipe = 0;

struct ControllerOptions {
    Speed speed = Speed::High;
    uint8_t busNumber = 0x14;  // the top byte of every locationID on this bus
    uint8_t rootPorts = 4;
    uint64_t frameOffset = 0;  // frame number at machine time 0 (see frameOffsetFor)
    uint32_t periodicBandwidth =
        0;  // bytes per (micro)frame for periodic pipes; 0: 6144 high, 1023 full speed
    unsigned bulkPacketsPerTick = 0;     // per bulk pipe and (micro)frame; 0: 13 high, 19 full speed
    unsigned completionThreads = 2;      // started with the controller (Threads)
    unsigned maxCompletionThreads = 16;  // more start while every one is blocked (Threads)
    CompletionContext completionContext = defaultCompletionContext();
};

// The frame offset of a controller whose frame number is `frame` now: one
// that has run for a long time (frame 2^32 comes after 49.7 days).
uint64_t frameOffsetFor(uint64_t frame);

struct DeviceInfo {
    DeviceId id = kNoDeviceId;
    DeviceId parent = kNoDeviceId;  // the hub it hangs on; none for the root hub
    std::vector<uint8_t> path;      // root port first, then hub ports; empty for the root hub
    Speed speed = Speed::Full;
    uint8_t address = 0;
    uint32_t locationID = 0;
    bool connected = false;
    bool isHub = false;
    uint32_t busPower = 0;        // what its port can feed it, in 2 mA units (0 for the root hub)
    DeviceDescriptor descriptor;  // as read at enumeration
    std::vector<std::vector<uint8_t>> configurations;  // full configuration descriptors, by index
};

struct TransferResult {
    Status status = Status::Ok;
    uint32_t actual = 0;  // bytes moved
    uint64_t timeNs = 0;  // when the transfer finished on the wire
};

struct ControlTransfer {
    SetupPacket setup;
    uint8_t* data = nullptr;  // wLength bytes: sent for OUT, filled for IN
    uint32_t noDataTimeoutMs = 0;
    uint32_t completionTimeoutMs = 0;  // 0 and 0: wait as long as it takes
    Origin origin = Origin::Client;
};

struct DataTransfer {  // bulk and interrupt
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t noDataTimeoutMs = 0;
    uint32_t completionTimeoutMs = 0;
};

struct IsocFrame {
    uint16_t reqCount = 0;
    uint16_t actCount = 0;
    Status status = Status::Ok;
    uint64_t timeNs = 0;  // when the entry was served
};

struct IsocTransfer {
    uint8_t* data = nullptr;  // entries lie back to back, each reqCount bytes long
    size_t length = 0;
    uint64_t frameStart = 0;  // bus frame of the first entry
    std::vector<uint16_t>
        reqCounts;                 // one per entry: per microframe or per frame, by the endpoint's interval
    uint32_t updateFrequency = 0;  // report entries every this many frames; 0: only at completion
    // Called on the bus thread with the controller's lock held whenever
    // entries [first, first + count) change; it must not block or call the controller.
    std::function<void(const IsocFrame* frames, uint32_t first, uint32_t count)> framesUpdated;
};

using CompletionFn = std::function<void(const TransferResult&)>;
using IsocCompletionFn = std::function<void(Status status, const IsocFrame* frames, uint32_t count)>;

struct BusStats {
    uint64_t controlRequests = 0;
    uint64_t isocEntries = 0;
    uint64_t packets = 0;  // bulk and interrupt packets moved
    uint64_t completions = 0;
    uint64_t refused = 0;  // submissions refused
};

class HostController {
  public:
    explicit HostController(const ControllerOptions& options = {});
    ~HostController();  // detaches every device and ends the controller's threads
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    const ControllerOptions& options() const;
    Speed speed() const;

    // Bus time: the frame number counts milliseconds of machine time.
    uint64_t frameNumber() const;
    uint8_t microframe() const;
    uint64_t frameTimeNs(uint64_t frame) const;  // when `frame` begins (0 before the bus began)

    uint32_t bandwidthTotal() const;
    uint32_t bandwidthAvailable() const;

    // Topology. The root hub exists from the start.
    DeviceId rootHub() const;
    // Plugs `function` in at `path` (root port, then the ports of hubs below
    // it), resets and enumerates it: address, device descriptor,
    // configuration descriptors. Returns the device, or kNoDeviceId with the
    // reason in `status`.
    DeviceId attach(std::shared_ptr<Function> function, const std::vector<uint8_t>& path,
                    Status* status = nullptr);
    // Unplugs a device and everything below it; their transfers complete with
    // NotResponding (asynchronously). The detach listener is not called.
    void detach(DeviceId device);
    // Called on a thread of its own (the hub's) when a device left the bus by itself.
    void setDetachListener(std::function<void(DeviceId)> listener);

    DeviceInfo info(DeviceId device) const;
    std::vector<DeviceInfo> devices() const;  // connected ones, root hub first
    std::shared_ptr<Function> function(DeviceId device) const;
    DeviceId deviceAt(const std::vector<uint8_t>& path) const;

    // Port reset: the device returns to its default state and gets its
    // address again; transfers on its pipes other than pipe zero are aborted.
    Status resetDevice(DeviceId device);

    // Pipes. Pipe zero exists from enumeration on.
    PipeId pipeZero(DeviceId device) const;
    // Opens a pipe to an endpoint; periodic pipes reserve their packet size
    // of bandwidth (NoBandwidth when the bus has not that much left).
    Status openPipe(DeviceId device, const EndpointDescriptor& endpoint, PipeId* pipe);
    void closePipe(PipeId pipe);    // aborts, then forgets it
    Status abortPipe(PipeId pipe);  // pending transfers complete with Aborted, asynchronously
    // Changes the bandwidth a periodic pipe holds (packet size, at most the
    // endpoint's); the interval is accepted and kept.
    Status setPipePolicy(PipeId pipe, uint16_t maxPacketSize, uint8_t interval);
    // Host side of a halted pipe: transfers run again (the device's endpoint
    // stays halted until it gets CLEAR_FEATURE).
    Status clearPipeHalt(PipeId pipe);
    bool pipeHalted(PipeId pipe) const;
    uint32_t pipeBandwidth(PipeId pipe) const;
    EndpointDescriptor pipeEndpoint(PipeId pipe) const;
    DeviceId pipeDevice(PipeId pipe) const;

    // Asynchronous transfers: a status other than Ok means refused, and then
    // the completion never runs.
    Status submitControl(PipeId pipe, const ControlTransfer& transfer, CompletionFn completion);
    Status submitData(PipeId pipe, const DataTransfer& transfer, CompletionFn completion);
    Status submitIsoc(PipeId pipe, IsocTransfer transfer, IsocCompletionFn completion);
    // Synchronous transfers: the caller waits on the machine's clock.
    TransferResult control(PipeId pipe, const ControlTransfer& transfer);
    TransferResult data(PipeId pipe, const DataTransfer& transfer);

    // Runs `job` on a completion thread, after the completions queued before it.
    void post(std::function<void()> job);
    // Whether the calling thread is one of the controller's completion threads.
    static bool onCompletionThread();

    BusStats stats() const;

    struct Core;

  private:
    std::shared_ptr<Core> m_core;
};

}  // namespace sim::usb
