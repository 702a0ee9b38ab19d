// Test and host hooks of the machine's System V shared memory (sys/shm.h).
#pragma once

#include <cstddef>

namespace sim {

// Segments that exist now (removed ones that are still attached do not count).
size_t sharedMemorySegments();
// Attachments the process with that pid holds now.
int sharedMemoryAttachments(int pid);
// A fresh machine: every segment is removed (memory that is still attached
// stays valid until it is detached).
void removeAllSharedMemorySegments();

}  // namespace sim
