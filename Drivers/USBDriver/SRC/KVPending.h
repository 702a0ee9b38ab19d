// Operations of the service and the device engine whose own code is still to
// be written. Until it is, each call lands here: it is written to a journal,
// oldest first, so the order of the life-cycle steps can be checked, and it
// answers with the result set for it beforehand (success by default). The
// real operations replace these calls one by one.
//
// Any thread may call; the journal has its own lock and keeps the last
// kCapacity calls.
#pragma once

#include <cstdint>

namespace KVPending {

enum class Op : uint8_t {
    QualdoPowerOn,          // the preamp's power-on sequence in start
    ChooseOutMixer,         // the output mixer for new channel counts
    StopStreaming,          // streaming stops (argument: 1 = also the transports)
    BulkRequestsTerminate,  // both lists of bulk request blocks go
    ClientSlotsDetach,      // every client slot is detached
    DeviceTerminate,        // request blocks, shared memories and driver data go
    // Configuration steps of the streaming and converter code.
    ChooseInputPostprocessor,
    ChooseISOOutEncoder,
    BulkRequestsInit,  // bulk request blocks and output buffer (argument: the flag)
    BulkListInit,      // a bulk request list (argument: 0 input, 1 output | flag << 8)
    StartStreaming,
    CheckBandwidthForPipe,  // the bandwidth an isochronous pipe asks for (argument: 0 input, 1 output)
    // Requests of the user-client connections whose operations come later.
    AudioRequestUnavailable,  // an audio request not offered yet (argument: its number)
    // Stream control and bulk transport operations the control requests call.
    SuspendStreaming,  // suspendStreaming: the result tells whether a running stream was suspended
    ResumeStreaming,   // resumeStreaming
    BulkAudioStop,     // the bulk audio transport stops (bulkAudioStop; argument: 1 = wait)
    ChooseDMAEncoder,  // the bulk output encoder is chosen again (chooseDMAEncoder)
    // The transport work of a real-time service pass (input ring locked).
    RtsProcessBulkIn,   // landed bulk input blocks go into the input ring
    RtsProcessBulkOut,  // bulk output blocks are filled
    Count
};

struct Entry {
    Op op;
    const void* object;  // whose operation it is
    int32_t argument;
};

constexpr uint32_t kCapacity = 256;

// Journals the call and returns the result set for `op`.
bool call(Op op, const void* object, int32_t argument = 0);
void setResult(Op op, bool result);
void resetResults();  // every operation succeeds again

// Calls journaled since the last clear (at most kCapacity of them kept).
uint32_t count();
bool entry(uint32_t i, Entry& out);                     // 0 is the oldest kept
uint32_t countOf(Op op, const void* object = nullptr);  // null: any object
void clear();
const char* name(Op op);

}  // namespace KVPending
