// Operations on a thread: its scheduling policy and its information.
#pragma once
#include <mach/thread_info.h>
#include <mach/thread_policy.h>

// Fills the flavor's record; *thread_info_outCnt is its room in integers on
// entry and what was written on return.
kern_return_t thread_info(thread_inspect_t thread, thread_flavor_t flavor, thread_info_t thread_info_out,
                          mach_msg_type_number_t* thread_info_outCnt);
