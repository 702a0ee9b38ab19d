// User-level statically defined probes of the simulated machine. A
// provider's header fires its probes as USDT sites (sys/sdt.h, so host
// tracing tools see them) and also hands every fired probe to the platform
// while a recorder listens (sim/Probes.h), which is how tests watch them.
#pragma once

#include <cstdint>
#include <type_traits>

extern "C" {
// Whether a recorder listens; cheap (one load).
int __dtrace_recording(void);
void __dtrace_record(const char* provider, const char* probe, int count, const uint64_t* arguments);
}

// A probe argument as the 64-bit value it is passed as; floating values are
// cut to integers first.
template <class T>
inline uint64_t __dtrace_argument(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return uint64_t(int64_t(value));
    else if constexpr (std::is_pointer_v<T>)
        return uint64_t(reinterpret_cast<uintptr_t>(value));
    else
        return uint64_t(value);
}
