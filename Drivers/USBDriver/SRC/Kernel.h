// Small kernel services the engine uses by one name.
#pragma once

#include <cstdint>

class Kernel {
  public:
    // Sleeps the calling thread for `ms` milliseconds (never on the real-time
    // thread or in a completion that must not wait).
    static void sleep(uint32_t ms);
};
