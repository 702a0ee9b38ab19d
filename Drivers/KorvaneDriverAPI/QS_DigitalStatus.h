// The driver API's digital status (control code 17, device sub-code 17) and
// the setting words that the clock-source, USB 1 mode and digital-out-mode
// codes carry in their word 0; the values are the device's own numbers.
#pragma once

#include <cstddef>
#include <cstdint>

enum QSE_ClockSource : uint32_t {};
enum QSE_USB1Mode : uint32_t {};
enum QSE_DigitalOutMode : uint32_t {};

struct QS_DigitalStatus {
    uint32_t mLockState;  // 2 while the digital input is locked, else 1
    uint32_t mFrequency;  // the lock frequency, or the current sample rate
};

static_assert(sizeof(QSE_ClockSource) == 4 && sizeof(QSE_USB1Mode) == 4 && sizeof(QSE_DigitalOutMode) == 4);
static_assert(sizeof(QS_DigitalStatus) == 8);
static_assert(offsetof(QS_DigitalStatus, mFrequency) == 4);
