// The controller's locks are taken every microframe by the bus thread, which
// runs under real-time scheduling on the real clock, and by completion
// threads and submitters, which need not. One of those preempted while it
// holds a lock would hold the bus up for as long as it waits for a processor;
// with priority inheritance it runs at the waiting bus thread's priority until
// it lets go.
#pragma once

#include <pthread.h>

#include <mutex>

namespace sim::usb {

// Makes `m` (unlocked, not yet used) priority-inheriting where the host can.
inline void inheritPriority(std::mutex& m) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return;
    if (pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) == 0) {
        pthread_mutex_destroy(m.native_handle());
        pthread_mutex_init(m.native_handle(), &a);
    }
    pthread_mutexattr_destroy(&a);
}

}  // namespace sim::usb
