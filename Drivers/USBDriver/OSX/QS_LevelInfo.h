// The level record of control code 35: the largest magnitude of the top byte
// of each channel's samples since the record was last read. Shared with user
// space.
#pragma once

#include <cstddef>
#include <cstdint>

struct QS_LevelInfo {
    uint8_t mInput[32];   // channels 1-32
    uint8_t mOutput[32];  // channels 1-32
};

static_assert(sizeof(QS_LevelInfo) == 64);
static_assert(offsetof(QS_LevelInfo, mOutput) == 32);
