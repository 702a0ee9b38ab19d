#include <CoreServices/CoreServices.h>

#include <sim/Clock.h>

namespace {

// A thread that takes its own increment of a word back at once, round after
// round, spins for a word that another thread holds (a spin lock built on
// the counters does that). Now and then such a spin yields: on the stepped
// clock the holder is a fiber that gets to run only when this one lets it.
struct SpinWatch {
    SInt32* pending = nullptr;  // incremented from non-zero, not yet taken back
    SInt32* spinning = nullptr;
    unsigned rounds = 0;
};
sim::ThreadLocal<SpinWatch> tWatch;
constexpr unsigned kRoundsBeforeYield = 64;

}  // namespace

SInt32 IncrementAtomic(SInt32* address) {
    SInt32 before = __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
    SpinWatch& w = *tWatch;
    w.pending = before != 0 ? address : nullptr;
    if (before == 0) w.rounds = 0;
    return before;
}

SInt32 DecrementAtomic(SInt32* address) {
    SInt32 before = __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
    SpinWatch& w = *tWatch;
    if (w.pending == address) {
        w.rounds = w.spinning == address ? w.rounds + 1 : 1;
        w.spinning = address;
        if (w.rounds >= kRoundsBeforeYield) {
            w.rounds = 0;
            sim::yield();
        }
    } else {
        w.rounds = 0;
        w.spinning = nullptr;
    }
    w.pending = nullptr;
    return before;
}
