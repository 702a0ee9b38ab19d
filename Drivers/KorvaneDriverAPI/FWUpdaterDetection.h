// The firmware updater's marker: while the updater rewrites the device's
// firmware, a 4-byte System V shared-memory segment under the key 'fwup'
// holds 57884. The CoreAudio plug-ins check for it when they activate a
// device and keep away from the device while it is there; the updater side
// (register, unregister) is here so that an updater built on this code base
// makes the same marker.
#pragma once

#include <cstdint>

constexpr int32_t kFWUpdaterShmKey = 0x66777570;  // 'fwup'
constexpr uint32_t kFWUpdaterShmValue = 57884;

// The ID of the marker this process created; -1 after a failed look-up or
// before anything was looked up.
extern int OSShmID;

// True when the marker exists and holds 57884. Every failure (no marker, no
// permission, another value) answers false and logs why.
bool fwUpdaterActive();
// Updater side: creates the marker (or takes the existing one) and writes
// the value; the segment stays attached for the updater's life.
bool fwupdateRegister();
// Updater side: marks the marker this process created for removal; the
// result of shmctl (0 when there is nothing stored to remove).
int fwupdateUnRegister();
