// thread_info and thread_policy_get, from the policy record that
// thread_policy_set keeps on each thread.
#include <algorithm>
#include <cstring>

#include <mach/thread_act.h>
#include <sim/Task.h>

namespace {

// Base priorities of the simulated scheduler: a timesharing thread starts at
// the default and its precedence importance moves it within 0..63; a thread
// with the time-constraint policy sits in the real-time band. The host is never
// asked for real-time scheduling; these numbers are what callers see.
constexpr int kDefaultPriority = 31;
constexpr int kMaxUserPriority = 63;
constexpr int kRealTimePriority = 97;

// Importance counts only when a precedence policy is set. The sum is made in long, which on a
// 64-bit host keeps an extreme importance from overflowing, and is then clamped: importance 40
// gives 71 and so 63, importance -40 gives -9 and so 0.
int timesharePriority(const sim::ThreadPolicyRecord& p) {
    long prio = long(kDefaultPriority) + (p.precedence ? long(p.importance) : 0);
    return int(std::clamp(prio, 0l, long(kMaxUserPriority)));
}

// Follows the Mach count convention: on entry count is the room in out, on return the size
// written, both in integer_t units rather than bytes. A 12-byte structure needs a count of 3. When
// the room is too small, neither out nor count is changed.
template <typename T>
kern_return_t fill(const T& value, integer_t* out, mach_msg_type_number_t* count) {
    constexpr mach_msg_type_number_t need = sizeof(T) / sizeof(integer_t);
    if (*count < need) return KERN_INVALID_ARGUMENT;
    std::memcpy(out, &value, sizeof(T));
    *count = need;
    return KERN_SUCCESS;
}

}  // namespace

kern_return_t thread_info(thread_inspect_t t, thread_flavor_t flavor, thread_info_t out,
                          mach_msg_type_number_t* count) {
    if (!t || !out || !count) return KERN_INVALID_ARGUMENT;
    if (sim::threadTerminated(t)) return KERN_TERMINATED;
    sim::ThreadPolicyRecord p = sim::threadPolicy(t);
    switch (flavor) {
        case THREAD_BASIC_INFO: {
            thread_basic_info_data_t info{};
            info.policy = p.timeConstraint ? POLICY_RR : POLICY_TIMESHARE;
            info.run_state = TH_STATE_RUNNING;
            return fill(info, out, count);
        }
        case THREAD_SCHED_TIMESHARE_INFO: {
            // The round-robin flavor below makes the opposite test, so at most one of the two
            // flavors answers for a given thread. THREAD_BASIC_INFO reads the same flag and tells
            // a caller which one to ask for.
            if (p.timeConstraint) return KERN_INVALID_POLICY;
            policy_timeshare_info_data_t info{};
            info.max_priority = kMaxUserPriority;
            info.base_priority = timesharePriority(p);
            info.cur_priority = info.base_priority;
            return fill(info, out, count);
        }
        case THREAD_SCHED_RR_INFO: {
            if (!p.timeConstraint) return KERN_INVALID_POLICY;
            policy_rr_info_data_t info{};
            info.max_priority = kRealTimePriority;
            info.base_priority = kRealTimePriority;
            info.quantum = 10;  // ms
            return fill(info, out, count);
        }
        case THREAD_SCHED_FIFO_INFO:
            return KERN_INVALID_POLICY;  // no thread of this machine runs FIFO
        default:
            return KERN_INVALID_ARGUMENT;
    }
}

// getDefault is read and written. Nonzero on entry asks for the default values; on return it is
// also set to 1 when the thread has no such policy of its own and the defaults were given instead.
kern_return_t thread_policy_get(thread_t t, thread_policy_flavor_t flavor, thread_policy_t info,
                                mach_msg_type_number_t* count, boolean_t* getDefault) {
    if (!t || !info || !count || !getDefault) return KERN_INVALID_ARGUMENT;
    sim::ThreadPolicyRecord p = sim::threadPolicy(t);
    switch (flavor) {
        case THREAD_EXTENDED_POLICY: {
            thread_extended_policy_data_t v{};
            // This is 0 only when the caller wants the current value and the thread has a time
            // constraint.
            v.timeshare = (*getDefault || !p.timeConstraint) ? 1 : 0;
            if (!p.timeConstraint) *getDefault = 1;
            return fill(v, info, count);
        }
        case THREAD_TIME_CONSTRAINT_POLICY: {
            thread_time_constraint_policy_data_t v{};
            if (*getDefault || !p.timeConstraint) {
                // By default period, computation and constraint stay zero from the initializer;
                // only this field differs.
                v.preemptible = 1;
                *getDefault = 1;
            } else {
                v.period = p.period;
                v.computation = p.computation;
                v.constraint = p.constraint;
                v.preemptible = p.preemptible ? 1 : 0;
            }
            return fill(v, info, count);
        }
        case THREAD_PRECEDENCE_POLICY: {
            thread_precedence_policy_data_t v{};
            // The importance stays 0 here, the same value timesharePriority assumes for a thread
            // without the policy.
            if (*getDefault || !p.precedence)
                *getDefault = 1;
            else
                v.importance = p.importance;
            return fill(v, info, count);
        }
        default:
            return KERN_INVALID_ARGUMENT;
    }
}
