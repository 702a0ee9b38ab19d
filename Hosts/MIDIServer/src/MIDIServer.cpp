/*
 * Runs a simulated MIDI server as a host process with two threads, and gives applications a client
 * for it. The server thread owns a run loop: it restores the setup, starts the driver plug-ins and
 * then runs work that perform() queues from other threads. The sending thread takes send()
 * requests one at a time and hands each to the driver that owns the destination. Packets from the
 * drivers are logged per source and read by position. The mutex m_lock and the wait queue
 * m_changed tie the threads' queues and flags together, and stop() ends the sending thread before
 * the server thread.
 */
#include <sim/Clock.h>
#include <sim/CoreMIDI.h>
#include <sim/MIDIServer.h>
#include <sim/PlugIns.h>
#include <sim/Users.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// Per source: past this, onReceived drops the oldest packets and counts them, so that read
// positions stay valid.
constexpr size_t kMaxKeptPackets = 65536;

}  // namespace

std::vector<MIDIPacketRecord> packetsOf(const MIDIPacketList* list) {
    std::vector<MIDIPacketRecord> out;
    if (!list) return out;
    const MIDIPacket* p = &list->packet[0];
    // Packets vary in length, so the next one is found from the current one and not by indexing
    // packet[].
    for (UInt32 i = 0; i < list->numPackets; ++i, p = MIDIPacketNext(p))
        out.push_back({p->timeStamp, std::vector<uint8_t>(MIDIPacketData(p), MIDIPacketData(p) + p->length)});
    return out;
}

// Climbs from endpoint to entity to device. The result is empty when a step fails, as for a
// virtual endpoint, which has no entity.
std::string midiDeviceNameOf(MIDIEndpointRef endpoint) {
    MIDIEntityRef entity = 0;
    MIDIDeviceRef device = 0;
    if (MIDIEndpointGetEntity(endpoint, &entity) != noErr || MIDIEntityGetDevice(entity, &device) != noErr)
        return {};
    CFStringRef name = nullptr;
    if (MIDIObjectGetStringProperty(device, kMIDIPropertyName, &name) != noErr || !name) return {};
    char text[256] = "";
    CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    // The property getter hands over a reference, so the string is released here.
    CFRelease(name);
    return text;
}

// Lives on the stack of the thread in perform(), which stays there until done is set; the queue
// holds only a pointer.
struct MIDIServer::Job {
    std::function<void()> work;
    bool done = false;
};

// On the caller's stack too: send() waits for done, so packets stays valid while the sending
// thread reads it.
struct MIDIServer::SendJob {
    MIDIEndpointRef destination = 0;
    const std::vector<MIDIPacketRecord>* packets = nullptr;
    OSStatus status = noErr;
    bool done = false;
};

MIDIServer::MIDIServer() : MIDIServer(Options{}) {}

MIDIServer::MIDIServer(Options options)
    : m_options(std::move(options)), m_changed(std::make_unique<WaitQueue>()) {}

MIDIServer::~MIDIServer() {
    stop();
}

// Returns once the sending thread is up and the server thread has reported up or down. A call
// while running changes nothing.
bool MIDIServer::start() {
    if (m_running) return true;
    m_process = std::make_unique<HostProcess>(m_options.pid, m_options.name, m_options.uid);
    m_errors.clear();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_serverUp = m_serverDown = m_senderUp = m_senderDown = m_stopSender = false;
    }
    // The threads belong to the server's process.
    m_process->run([&] {
        startThread([this] { serverThread(); }, "MIDIServer server");
        startThread([this] { sendThread(); }, "MIDIServer send");
    });
    std::unique_lock<std::mutex> lock(m_lock);
    while (!(m_serverUp || m_serverDown) || !m_senderUp) m_changed->wait(&lock);
    m_running = m_serverUp;
    return m_running;
}

// Ends the sending thread, then the drivers and the run loop, then the process. Without a process
// it returns at once, so the destructor may follow an explicit stop().
void MIDIServer::stop() {
    if (!m_process) return;
    // Sends end first: a send under way holds the driver it found.
    std::unique_lock<std::mutex> lock(m_lock);
    // The sending thread still empties its queue, so callers already waiting in send() get an
    // answer; new ones are refused.
    m_stopSender = true;
    m_changed->notifyAll();
    while (m_senderUp && !m_senderDown) m_changed->wait(&lock);
    // perform() takes m_lock itself and would deadlock if it were still held here.
    lock.unlock();
    perform([this] {
        stopDrivers();
        saveSetup();
        // Makes CFRunLoopRun in serverThread return once this job is finished.
        CFRunLoopStop(m_runLoop);
    });
    lock.lock();
    while (m_serverUp && !m_serverDown) m_changed->wait(&lock);
    lock.unlock();
    m_running = false;
    m_process->end();
    m_process.reset();
}

void MIDIServer::serverThread() {
    TaskScope in(m_process->task());
    CFRunLoopSourceContext context{};
    context.info = this;
    context.perform = performJobs;
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    // This source also keeps CFRunLoopRun from returning at once: a mode with no sources or timers
    // ends the run.
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    // Comes before loadDrivers, which passes each driver the device list kept for it.
    restoreSetup();
    // Set before the drivers start, so that packets they deliver from Start on are logged.
    setMIDIReceiveHandler([this](MIDIEndpointRef src, const MIDIPacketList* list) { onReceived(src, list); });
    {
        // From here perform() accepts jobs; they wait in the queue until the run loop runs.
        std::lock_guard<std::mutex> g(m_lock);
        m_runLoop = loop;
        m_jobSource = source;
    }
    loadDrivers();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_serverUp = true;
        m_changed->notifyAll();
    }
    CFRunLoopRun();
    setMIDIReceiveHandler(nullptr);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    std::lock_guard<std::mutex> g(m_lock);
    // Cleared under the lock, so that a later perform() returns and doesn't queue work that no
    // loop would run.
    m_runLoop = nullptr;
    m_jobSource = nullptr;
    CFRelease(source);
    m_serverDown = true;
    m_changed->notifyAll();
}

// Drains the whole queue, because several signals before the source fires lead to a single call.
void MIDIServer::performJobs(void* info) {
    auto* self = static_cast<MIDIServer*>(info);
    for (;;) {
        Job* job = nullptr;
        {
            std::lock_guard<std::mutex> g(self->m_lock);
            if (self->m_jobs.empty()) return;
            job = self->m_jobs.front();
            self->m_jobs.pop_front();
        }
        // Runs without the lock, since the work may take it, as stopDrivers does.
        job->work();
        std::lock_guard<std::mutex> g(self->m_lock);
        // Once the lock is released the waiting perform() may return and its job is gone, so job
        // is not touched after this.
        job->done = true;
        self->m_changed->notifyAll();
    }
}

// Runs work on the server thread and returns when it is finished. On that thread itself it calls
// work directly, as waiting for its own loop would never end. Before the source exists and after
// the loop has ended it does nothing.
void MIDIServer::perform(const std::function<void()>& work) {
    Job job{work};
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_jobSource || m_serverDown) return;
    if (CFRunLoopGetCurrent() == m_runLoop) {
        lock.unlock();
        work();
        return;
    }
    m_jobs.push_back(&job);
    // Signalling only marks the source; the wake-up makes a sleeping loop look at it.
    CFRunLoopSourceSignal(m_jobSource);
    CFRunLoopWakeUp(m_runLoop);
    while (!job.done) m_changed->wait(&lock);
}

// A bundle that fails is noted in m_errors and the next one is tried. A missing folder gives an
// empty list, since ec takes the error.
void MIDIServer::loadDrivers() {
    std::vector<std::string> bundles;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(hostPath(m_options.driversFolder), ec))
        if (entry.path().extension() == ".plugin") bundles.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes the drivers start in the same order on each
    // run.
    std::sort(bundles.begin(), bundles.end());
    for (const std::string& bundle : bundles) {
        const std::string path = m_options.driversFolder + "/" + bundle;
        void* instance = m_process->loadPlugIn(path, kMIDIDriverTypeID);
        if (!instance) {
            m_errors.push_back(m_process->error());
            continue;
        }
        auto unknown = static_cast<IUnknownVTbl**>(instance);
        LPVOID asked = nullptr;
        const HRESULT answer =
            (*unknown)->QueryInterface(instance, CFUUIDGetUUIDBytes(kMIDIDriverInterface2ID), &asked);
        // The factory's reference: the interface holds its own now.
        (*unknown)->Release(instance);
        if (answer != S_OK || !asked) {
            m_errors.push_back(path + ": no second MIDI driver interface");
            continue;
        }
        auto driver = static_cast<MIDIDriverRef>(asked);
        // Bound before Start and unbound after Stop, so the binding spans the driver's whole
        // running time.
        bindMIDIDriver(driver, bundle);
        {
            // The lock covers only the list. Start runs without it, because packets delivered from
            // there reach onReceived, which locks too.
            std::lock_guard<std::mutex> g(m_lock);
            m_drivers.emplace_back(bundle, driver);
        }
        const MIDIDeviceListRef kept = MIDIGetDriverDeviceList(driver);
        const OSStatus status = (*driver)->Start(driver, kept);
        MIDIDeviceListDispose(kept);
        // A driver whose Start failed stays in m_drivers, so stopDrivers still stops and releases
        // it.
        if (status != noErr) m_errors.push_back(path + ": Start returned " + std::to_string(status));
    }
}

// Swaps the list out under the lock and stops the drivers without it, since a stopping driver may
// still deliver packets to onReceived.
void MIDIServer::stopDrivers() {
    std::vector<std::pair<std::string, MIDIDriverRef>> drivers;
    {
        std::lock_guard<std::mutex> g(m_lock);
        drivers.swap(m_drivers);
    }
    for (auto& [name, driver] : drivers) {
        (*driver)->Stop(driver);
        unbindMIDIDriver(driver);
        (*driver)->Release(driver);
    }
}

// No file is a normal first run and leaves the empty setup; a file that can't be parsed or
// restored is noted in m_errors.
void MIDIServer::restoreSetup() {
    restoreMIDISetup(nullptr);  // an empty setup unless one was kept
    std::ifstream in(hostPath(m_options.setupFile), std::ios::binary);
    if (!in) return;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef setup =
        data ? CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr) : nullptr;
    if (data) CFRelease(data);
    if (!setup || !restoreMIDISetup(setup)) m_errors.push_back(m_options.setupFile + ": not a MIDI setup");
    if (setup) CFRelease(setup);
}

void MIDIServer::saveSetup() {
    const std::string path = hostPath(m_options.setupFile);
    std::error_code ec;
    CFPropertyListRef setup = copyMIDISetup();
    if (!setup) {
        // With nothing to keep, the old file has to go, or the next start would restore it.
        std::filesystem::remove(path, ec);
        return;
    }
    CFDataRef data = CFPropertyListCreateData(nullptr, setup, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(setup);
    if (!data) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), CFDataGetLength(data));
    CFRelease(data);
    // A file that could not be opened ends here too, as writing to it sets the stream's fail
    // state.
    if (!out) m_errors.push_back(m_options.setupFile + ": not written");
}

// Takes jobs in order and releases the lock around sendNow, so others can queue meanwhile. An
// empty queue after the wait means stopping.
void MIDIServer::sendThread() {
    TaskScope in(m_process->task());
    std::unique_lock<std::mutex> lock(m_lock);
    m_senderUp = true;
    m_changed->notifyAll();
    for (;;) {
        while (m_sends.empty() && !m_stopSender) m_changed->wait(&lock);
        if (m_sends.empty()) break;
        SendJob* job = m_sends.front();
        m_sends.pop_front();
        lock.unlock();
        const OSStatus status = sendNow(job->destination, *job->packets);
        lock.lock();
        job->status = status;
        job->done = true;
        m_changed->notifyAll();
    }
    m_senderDown = true;
    m_changed->notifyAll();
}

// Blocks until the driver has answered. Before start() and once stop() has begun it returns
// kMIDINoConnection.
OSStatus MIDIServer::send(MIDIEndpointRef destination, const std::vector<MIDIPacketRecord>& packets) {
    SendJob job;
    job.destination = destination;
    job.packets = &packets;
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_senderUp || m_senderDown || m_stopSender) return kMIDINoConnection;
    m_sends.push_back(&job);
    m_changed->notifyAll();
    while (!job.done) m_changed->wait(&lock);
    return job.status;
}

// The sending thread: one packet list, handed to the driver that owns the
// destination's device with the destination's refCons.
OSStatus MIDIServer::sendNow(MIDIEndpointRef destination, const std::vector<MIDIPacketRecord>& packets) {
    MIDIEntityRef entity = 0;
    MIDIDeviceRef device = 0;
    if (MIDIEndpointGetEntity(destination, &entity) != noErr || MIDIEntityGetDevice(entity, &device) != noErr)
        return kMIDIUnknownEndpoint;
    const MIDIDriverRef driver = midiDeviceOwner(device);
    if (!driver) return kMIDINoConnection;
    // The list's header, then a header and the bytes for each packet. One packet of three bytes
    // needs 4 + 10 + 3 = 17, so 17 / 8 + 1 = 3 words or 24 bytes; using words keeps the list
    // aligned.
    size_t size = offsetof(MIDIPacketList, packet);
    for (const MIDIPacketRecord& p : packets) size += offsetof(MIDIPacket, data) + p.bytes.size();
    std::vector<uint64_t> storage(size / sizeof(uint64_t) + 1);
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    MIDIPacket* current = MIDIPacketListInit(list);
    for (const MIDIPacketRecord& p : packets) {
        current = MIDIPacketListAdd(list, ByteCount(storage.size() * sizeof(uint64_t)), current, p.time,
                                    ByteCount(p.bytes.size()), p.bytes.data());
        // Null means the packet did not fit; nothing has gone to the driver yet.
        if (!current) return kMIDIMessageSendErr;
    }
    return sendWithRefCons(destination, [&](void* refCon1, void* refCon2) {
        return (*driver)->Send(driver, list, refCon1, refCon2);
    });
}

void MIDIServer::onReceived(MIDIEndpointRef source, const MIDIPacketList* list) {
    // Copied before the lock is taken, which keeps the locked part short.
    std::vector<MIDIPacketRecord> packets = packetsOf(list);
    std::lock_guard<std::mutex> g(m_lock);
    SourceLog& log = m_received[source];
    for (MIDIPacketRecord& p : packets) log.packets.push_back(std::move(p));
    while (log.packets.size() > kMaxKeptPackets) {
        log.packets.pop_front();
        ++log.dropped;
    }
}

// Positions count packets since the source's first, dropped ones included. With 100 dropped and
// 65536 kept, next becomes 65636; from 120 starts at index 20, from 30 at index 0, the oldest
// kept, and from 65636 returns nothing.
std::vector<MIDIPacketRecord> MIDIServer::received(MIDIEndpointRef source, uint64_t from,
                                                   uint64_t* next) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_received.find(source);
    if (next) *next = it == m_received.end() ? 0 : it->second.dropped + it->second.packets.size();
    if (it == m_received.end()) return {};
    const SourceLog& log = it->second;
    const uint64_t first = from > log.dropped ? from - log.dropped : 0;
    if (first >= log.packets.size()) return {};
    return std::vector<MIDIPacketRecord>(log.packets.begin() + long(first), log.packets.end());
}

// A copy of the list, but the driver pointers carry no reference of their own: stopDrivers may
// release them.
std::vector<std::pair<std::string, MIDIDriverRef>> MIDIServer::drivers() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_drivers;
}

MIDIApplication::MIDIApplication(MIDIServer& server, int pid, const std::string& name)
    : m_server(server), m_process(pid, name, server.options().uid) {}

MIDIApplication::~MIDIApplication() {
    m_process.end();
}

// An empty name selects all destinations; otherwise the device's name must match exactly.
std::vector<MIDIEndpointRef> MIDIApplication::destinations(const std::string& deviceName) const {
    std::vector<MIDIEndpointRef> out;
    const ItemCount n = MIDIGetNumberOfDestinations();
    for (ItemCount i = 0; i < n; ++i) {
        const MIDIEndpointRef e = MIDIGetDestination(i);
        if (deviceName.empty() || midiDeviceNameOf(e) == deviceName) out.push_back(e);
    }
    return out;
}

std::vector<MIDIEndpointRef> MIDIApplication::sources(const std::string& deviceName) const {
    std::vector<MIDIEndpointRef> out;
    const ItemCount n = MIDIGetNumberOfSources();
    for (ItemCount i = 0; i < n; ++i) {
        const MIDIEndpointRef e = MIDIGetSource(i);
        if (deviceName.empty() || midiDeviceNameOf(e) == deviceName) out.push_back(e);
    }
    return out;
}

// The call is made from the application's process, while the driver runs on the server's sending
// thread.
OSStatus MIDIApplication::send(MIDIEndpointRef destination, const std::vector<MIDIPacketRecord>& packets) {
    return m_process.run([&] { return m_server.send(destination, packets); });
}

std::vector<MIDIPacketRecord> MIDIApplication::read(MIDIEndpointRef source) {
    // A source's first read creates its position as 0, so it returns whatever is still kept.
    // received() takes from by value, so storing the new position in the same variable does not
    // disturb the call.
    uint64_t& from = m_read[source];
    return m_server.received(source, from, &from);
}

}  // namespace sim
