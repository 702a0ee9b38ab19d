// Scheduling policies and what thread_info reports of each.
#pragma once
#include <mach/mach_types.h>

typedef int policy_t;

#define POLICY_NULL 0
#define POLICY_TIMESHARE 1
#define POLICY_RR 2
#define POLICY_FIFO 4

struct policy_timeshare_info {
    integer_t max_priority;
    integer_t base_priority;
    integer_t cur_priority;
    boolean_t depressed;
    integer_t depress_priority;
};
typedef struct policy_timeshare_info policy_timeshare_info_data_t;
typedef struct policy_timeshare_info* policy_timeshare_info_t;
// Record size in integers, the unit thread_info counts in: five 4-byte fields give 20 / 4 = 5.
#define POLICY_TIMESHARE_INFO_COUNT \
    ((mach_msg_type_number_t)(sizeof(policy_timeshare_info_data_t) / sizeof(integer_t)))

// As long as the timeshare record, but the third integer is quantum instead of cur_priority, so
// the count alone cannot tell the two apart.
struct policy_rr_info {
    integer_t max_priority;
    integer_t base_priority;
    integer_t quantum;
    boolean_t depressed;
    integer_t depress_priority;
};
typedef struct policy_rr_info policy_rr_info_data_t;
typedef struct policy_rr_info* policy_rr_info_t;
#define POLICY_RR_INFO_COUNT ((mach_msg_type_number_t)(sizeof(policy_rr_info_data_t) / sizeof(integer_t)))

// Has neither cur_priority nor quantum, so depressed comes third here and fourth in the other
// records.
struct policy_fifo_info {
    integer_t max_priority;
    integer_t base_priority;
    boolean_t depressed;
    integer_t depress_priority;
};
typedef struct policy_fifo_info policy_fifo_info_data_t;
typedef struct policy_fifo_info* policy_fifo_info_t;
// Four fields give 16 / 4 = 4, one integer short of the other records.
#define POLICY_FIFO_INFO_COUNT ((mach_msg_type_number_t)(sizeof(policy_fifo_info_data_t) / sizeof(integer_t)))
