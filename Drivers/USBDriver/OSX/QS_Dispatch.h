// The control request block: the control connection's external method 0
// carries it, and audio request 35 carries it in its payload. Shared with
// user space: a 32-bit code, then the parameters in and the answer out.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kQSDispatchPayloadSize = 256;

struct QS_Dispatch {
    uint32_t code;
    uint8_t payload[kQSDispatchPayloadSize];
};

static_assert(sizeof(QS_Dispatch) == 260);
static_assert(offsetof(QS_Dispatch, payload) == 4);
