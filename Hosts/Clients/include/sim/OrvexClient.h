// A user-space process's side of the kernel extension: the service found by
// its class name, the state changes it sends (a general-interest
// notification delivered on the calling thread's run loop), and connections
// of the four types with their methods and shared memory.
//
// Every call is made in the calling thread's task (sim::TaskScope), on one
// thread: the one whose run loop receives the state changes.
#pragma once

#include <IOKit/IOKitLib.h>

#include <OSXDispatch.h>
#include <QS_ControlRequests.h>
#include <QS_Dispatch.h>
#include <QS_StateChange.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// Connection types and memory types of the kernel extension.
enum : uint32_t {
    kOrvexAudioClient = 0,
    kOrvexMidiClient = 1,
    kOrvexControlClient = 2,
    kOrvexAudioServerClient = 3
};
enum : uint32_t {
    kOrvexDriverBlock = 1,
    kOrvexMidiBlock = 3,
    kOrvexHALInputRing = 4,
    kOrvexHALOutputRing = 5,
    kOrvexASInputRing = 6,
    kOrvexASOutputRing = 7,
};
// The size a client expects of a memory type (0 for an unknown type).
uint64_t orvexMemorySize(uint32_t memoryType);

class OrvexService {
  public:
    // The first published service of the class; null when there is none.
    static std::unique_ptr<OrvexService> find();
    ~OrvexService();
    OrvexService(const OrvexService&) = delete;
    OrvexService& operator=(const OrvexService&) = delete;

    io_service_t service() const { return m_service; }

    // State changes delivered so far; runs the run loop once for what is queued.
    std::vector<QS_StateChange> stateChanges();
    // Runs the run loop until a state change of `type` arrived (counting
    // those already there) or `seconds` of machine time passed.
    bool waitForStateChange(uint32_t type, double seconds = 1.0);
    void clearStateChanges();
    // The state changes delivered since the last take, with the machine time
    // each was delivered at; runs the run loop once for what is queued.
    struct Delivered {
        uint64_t timeNs;
        QS_StateChange change;
    };
    std::vector<Delivered> takeStateChanges();
    // Messages that were not 36-byte state changes.
    int malformedMessages() const { return m_malformed; }
    // The service has been terminated (its device went): the machine time it
    // was heard at, 0 while it has not.
    uint64_t terminatedAt() const { return m_terminatedAt; }

  private:
    explicit OrvexService(io_service_t service);
    static void onInterest(void* refcon, io_service_t, uint32_t type, void* argument);

    io_service_t m_service = 0;
    IONotificationPortRef m_port = nullptr;
    io_object_t m_notification = 0;
    std::vector<QS_StateChange> m_changes;
    std::vector<Delivered> m_delivered;
    int m_malformed = 0;
    uint64_t m_terminatedAt = 0;
};

class OrvexConnection {
  public:
    // Opens a connection of `type` for the calling task; null with `status`
    // set when the kernel refuses.
    static std::unique_ptr<OrvexConnection> open(io_service_t service, uint32_t type,
                                                 IOReturn* status = nullptr);
    // Closes the connection if it is still open; its mappings go with it.
    ~OrvexConnection();
    OrvexConnection(const OrvexConnection&) = delete;
    OrvexConnection& operator=(const OrvexConnection&) = delete;

    io_connect_t connect() const { return m_connect; }
    uint32_t type() const { return m_type; }
    IOReturn close();
    // The process goes without closing: the connection is left as it is.
    void abandon() { m_connect = 0; }

    // One request block in and out: external method 0 of the audio and MIDI
    // connections, the call-driver method of the Audio Server connection.
    IOReturn request(OSXDispatch& block);
    // The same with explicit sizes, as a faulty caller would send them.
    IOReturn requestSized(const void* in, size_t inSize, void* out, size_t* outSize);
    // The control connection's block.
    IOReturn control(QS_Dispatch& block);
    // A method with scalars only.
    IOReturn call(uint32_t selector, const std::vector<uint64_t>& inputs, std::vector<uint64_t>* outputs,
                  uint32_t outputCount);

    // Maps a memory type anywhere in the task. A mapping whose size is not
    // what the type should have is unmapped again and refused
    // (kIOReturnBadArgument); the address is then 0.
    IOReturn map(uint32_t memoryType, void** address, uint64_t* size = nullptr);
    // The same with the size the caller expects.
    IOReturn mapExpecting(uint32_t memoryType, uint64_t expectedSize, void** address,
                          uint64_t* size = nullptr);
    IOReturn unmap(uint32_t memoryType, void* address);

  private:
    OrvexConnection(io_connect_t connect, uint32_t type) : m_connect(connect), m_type(type) {}
    io_connect_t m_connect;
    uint32_t m_type;
};

// An audio request block with its number and parameter word.
OSXDispatch orvexRequest(int32_t number, int32_t param = 0);

// A control block with its code and the first parameter word (block offset 4).
QS_Dispatch orvexControl(uint32_t code, uint32_t word = 0);
// A 32-bit word of a control block at a block offset (4 is the first answer word).
uint32_t controlWord(const QS_Dispatch& block, size_t offset = 4);
void setControlWord(QS_Dispatch& block, uint32_t value, size_t offset = 4);

// A copy of one of the service's registry properties, as the plug-ins read
// them without a connection; null when the service has none by that key.
// The caller releases it.
CFTypeRef copyOrvexProperty(io_service_t service, const char* key);

}  // namespace sim
