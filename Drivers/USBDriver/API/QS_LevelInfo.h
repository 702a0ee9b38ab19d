// The level-meter record of control code 35 and device sub-code 35: the
// largest magnitude per channel since the last read, which the read clears.
#pragma once

#include <cstddef>
#include <cstdint>

struct QS_LevelInfo {
    uint8_t mInputLevel[32];   // channels 1..32
    uint8_t mOutputLevel[32];  // channels 1..32
};

static_assert(sizeof(QS_LevelInfo) == 64);
static_assert(offsetof(QS_LevelInfo, mOutputLevel) == 32);
