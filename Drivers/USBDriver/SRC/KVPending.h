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
    QualdoPowerOn,  // the preamp's power-on sequence in start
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
