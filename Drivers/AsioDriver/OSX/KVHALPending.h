// Operations of the HAL device and the plug-in object whose own code is
// still to be written: the IOProcs, the IO thread's clock, the IO buffers,
// the latency and format-change reports, the property handlers and the
// kernel's state changes. Until it is, each call lands here: it is written
// to a journal, oldest first, and answers with the result set for it
// beforehand. The defaults are what an absent operation honestly answers:
// failure, 'who?' for a property.
//
// Any thread may call; the journal has its own lock and keeps the last
// kCapacity calls.
#pragma once

#include <cstdint>

namespace KVHALPending {

enum class Op : uint8_t {
    AddIOProc,        // result: non-zero = added
    RemoveIOProc,     // non-zero = removed
    AddIOProcID,      // non-zero = a new ID (the proc itself stands for it)
    RemoveIOProcID,   // non-zero = removed
    StartProcOrID,    // non-zero = started
    StopProcOrID,     // non-zero = stopped
    GetCurrentTime,   // the status
    GetPropertyInfo,  // the status; the size and flag come back 0 and false
    GetProperty,      // the status
    SetProperty,      // the status
    StateChange,      // a general-interest message of the kernel (selector: its type)
    CreateIOBuffers,  // non-zero = both IO buffers made
    UpdateLatencies,
    CheckRunningStream,
    FormatChangeReport,  // a setSettings that succeeded
    PropertyChanged,     // a cell changed (selector: 1 the buffer size)
    Count
};

struct Entry {
    Op op;
    const void* object;  // the device, or the plug-in object
    uint32_t device;     // the device ID it was asked with
    uint32_t channel;
    bool isInput;
    uint32_t selector;
};

constexpr uint32_t kCapacity = 4096;

// Journals the call; answers the result set for the operation.
int64_t call(const Entry& entry);
uint32_t count();
bool entry(uint32_t index, Entry& out);
void clear();
void setResult(Op op, int64_t result);
void resetResults();

}  // namespace KVHALPending
