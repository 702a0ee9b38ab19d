// Test and host hooks of user space's logs: every simulated process's
// system-log lines and standard-output lines, in order, as (priority, text)
// with the trailing line ends removed. Standard output (standard error) is
// kept once captureStandardOutput() (captureStandardError()) has run; what
// threads outside any process write there still reaches the real stream.
#pragma once

#include <mach/mach_types.h>

#include <string>
#include <vector>

namespace sim {

constexpr int kStandardOutputPriority = -1;
constexpr int kStandardErrorPriority = -2;

struct LogLine {
    int priority;
    std::string text;
};

void captureStandardOutput();
// The same for standard error, whose lines carry kStandardErrorPriority.
void captureStandardError();
// Lines of the process with that pid (at most the last 10000).
std::vector<LogLine> processLog(int pid);
void clearProcessLog(int pid);
// Also print each line to the real standard output as "[pid] text".
void setProcessLogEcho(bool echo);

}  // namespace sim
