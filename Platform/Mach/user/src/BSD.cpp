// The BSD side of a user-space program on the simulated machine: the system
// log and standard output kept per process, sleeps on the machine's clock,
// the process identity and the process table.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <libkern/version.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <sim/Clock.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>
#include <sim/Users.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#undef getpid
#undef usleep
#undef nanosleep
#undef uname
#undef syslog
#undef vsyslog

namespace {

constexpr size_t kMaxLines = 10000;
// The machine's process limit, as {CTL_KERN, KERN_MAXPROC} tells it.
constexpr int kMaxProcesses = 1064;

// One mutex guards every field. Finished lines are kept by pid, unfinished output by pid and
// stream, so a process's two streams cannot mix within a line.
struct ProcessLogs {
    std::mutex m;
    std::map<int, std::deque<sim::LogLine>> lines;
    // Output not yet ended by a line end, per process and stream (standard
    // output, standard error).
    std::map<std::pair<int, int>, std::string> partialOutput;
    bool echo = false;
    // A separate flag is needed because turning on the echo also sets realStdout, without any
    // capture.
    bool captured = false;  // standard output goes through writeStream
    FILE* realStdout = nullptr;
    FILE* realStderr = nullptr;
};
ProcessLogs& logs() {
    static ProcessLogs* l = new ProcessLogs;  // never destroyed: threads may outlive main
    return *l;
}

// The pid of the calling thread's simulated process, or -1 outside one.
int currentPid() {
    // A thread whose current task is the kernel task counts as being outside any process.
    task_t t = current_task();
    return t == sim::kernelTask() ? -1 : sim::taskPid(t);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Caller holds l.m.
void addLine(ProcessLogs& l, int pid, int priority, std::string text) {
    // Must write to the saved real stream: after capture, stdout leads back into writeStream,
    // which would lock the mutex the caller already holds.
    if (l.echo && l.realStdout) std::fprintf(l.realStdout, "[%d] %s\n", pid, text.c_str());
    auto& v = l.lines[pid];
    v.push_back(sim::LogLine{priority, std::move(text)});
    if (v.size() > kMaxLines) v.pop_front();
}

// The cookie names the stream by its priority.
ssize_t writeStream(void* cookie, const char* bytes, size_t size) {
    const int priority = int(reinterpret_cast<intptr_t>(cookie));
    ProcessLogs& l = logs();
    const int pid = currentPid();
    std::lock_guard<std::mutex> g(l.m);
    // Output from outside any process is passed on unsplit and is not recorded. The flush makes it
    // appear at once.
    if (pid < 0) {
        FILE* real = priority == sim::kStandardErrorPriority ? l.realStderr : l.realStdout;
        std::fwrite(bytes, 1, size, real);
        std::fflush(real);
        return ssize_t(size);
    }
    std::string& partial = l.partialOutput[{pid, priority}];
    partial.append(bytes, size);
    // Lines are stored only when their line end arrives. Writing "ab" and then "c\nd" stores "abc"
    // and leaves "d" waiting for the next write.
    for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
        addLine(l, pid, priority, partial.substr(0, end));
        partial.erase(0, end + 1);
    }
    // The full size is reported even if a fragment is still waiting, since stdio takes a short
    // count as a write error.
    return ssize_t(size);
}

// The priority itself travels in the cookie pointer, so there is no allocation to free with the
// stream. Returns null when the stream cannot be made.
FILE* openStream(int priority) {
    cookie_io_functions_t io{};
    io.write = writeStream;
    FILE* f = fopencookie(reinterpret_cast<void*>(intptr_t(priority)), "w", io);
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);  // each write reaches the cookie on the writer's thread
    return f;
}

}  // namespace

namespace sim {

void captureStandardOutput() {
    ProcessLogs& l = logs();
    std::lock_guard<std::mutex> g(l.m);
    // Echoing may have noted the real standard output already.
    if (l.captured) return;
    // Text already buffered must leave through the real stream before stdout is switched.
    std::fflush(stdout);
    FILE* f = openStream(kStandardOutputPriority);
    // Nothing has been changed yet at this point, so a later call can try again.
    if (!f) return;
    if (!l.realStdout) l.realStdout = stdout;
    // This works only where the C library makes stdout an assignable variable, as glibc does.
    stdout = f;
    l.captured = true;
}

void captureStandardError() {
    ProcessLogs& l = logs();
    std::lock_guard<std::mutex> g(l.m);
    // Here the saved stream can serve as the flag, because nothing else sets realStderr.
    if (l.realStderr) return;
    std::fflush(stderr);
    FILE* f = openStream(kStandardErrorPriority);
    if (!f) return;
    l.realStderr = stderr;
    stderr = f;
}

std::vector<LogLine> processLog(int pid) {
    ProcessLogs& l = logs();
    std::lock_guard<std::mutex> g(l.m);
    auto it = l.lines.find(pid);
    return it == l.lines.end() ? std::vector<LogLine>()
                               : std::vector<LogLine>(it->second.begin(), it->second.end());
}

void clearProcessLog(int pid) {
    ProcessLogs& l = logs();
    std::lock_guard<std::mutex> g(l.m);
    l.lines.erase(pid);
    // Unfinished output goes too; otherwise a fragment from before the clear would begin the next
    // stored line.
    l.partialOutput.erase({pid, kStandardOutputPriority});
    l.partialOutput.erase({pid, kStandardErrorPriority});
}

void setProcessLogEcho(bool echo) {
    ProcessLogs& l = logs();
    std::lock_guard<std::mutex> g(l.m);
    l.echo = echo;
    // After a capture realStdout is already set, and this test keeps it from being replaced by the
    // capturing stream.
    if (!l.realStdout) l.realStdout = stdout;
}

}  // namespace sim

extern "C" {

// Formats into a stack buffer first and formats again into a string of the exact size only when
// the text is too long. The lock is taken after formatting.
void sim_vsyslog(int priority, const char* format, va_list arguments) {
    if (!format) return;
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves the
    // original for a possible second pass.
    va_copy(copy, arguments);
    char small[1024];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n < 0) return;
    // n leaves out the terminator: 1023 characters fit the buffer, 1024 take the second pass.
    if (size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else {
        // The extra byte holds the terminator and is cut off again after formatting.
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        text.resize(size_t(n));
    }
    ProcessLogs& l = logs();
    std::lock_guard<std::mutex> g(l.m);
    if (!l.realStdout && l.echo) l.realStdout = stdout;
    // Threads outside any process are logged under pid -1, unlike their stream output. Only
    // trailing line ends are removed, so a message with inner line ends stays one entry.
    addLine(l, currentPid(), priority, trimmed(std::move(text)));
}

void sim_syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sim_vsyslog(priority, format, args);
    va_end(args);
}

pid_t sim_getpid(void) {
    const int pid = currentPid();
    // The macro is undefined above, so this reaches the host's getpid and not this function again.
    return pid < 0 ? ::getpid() : pid;
}

int sim_usleep(useconds_t microseconds) {
    sim::sleepFor(uint64_t(microseconds) * sim::kNsPerUs);
    return 0;
}

// The C library's own, replaced: whole seconds on the machine's clock.
unsigned int sleep(unsigned int seconds) {
    sim::sleepFor(uint64_t(seconds) * 1000000000ull);
    return 0;  // never woken early
}

int sim_nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (!request || request->tv_nsec < 0 || request->tv_nsec >= 1000000000 || request->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    // A request of 1 s and 500000000 ns becomes 1500000000 ns.
    sim::sleepFor(uint64_t(request->tv_sec) * 1000000000ull + uint64_t(request->tv_nsec));
    // The sleep is reported as complete, so no time remains.
    if (remaining) *remaining = timespec{0, 0};
    return 0;
}

int sim_uname(struct utsname* name) {
    if (!name) {
        errno = EFAULT;
        return -1;
    }
    std::memset(name, 0, sizeof *name);
    std::snprintf(name->sysname, sizeof name->sysname, "Darwin");
    std::snprintf(name->nodename, sizeof name->nodename, "orvex-sim");
    std::snprintf(name->release, sizeof name->release, "%d.0.0", version_major);
    std::snprintf(name->version, sizeof name->version, "Darwin Kernel Version %d.0.0", version_major);
    std::snprintf(name->machine, sizeof name->machine, "x86_64");
    return 0;
}

// Callers usually ask twice: first with oldp null to learn the size, then with a buffer of that
// size. Any attempt to set a supported name fails with EPERM.
int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t) {
    // Without oldlenp this query falls through to the check below, where a namelen of 2 ends in
    // EINVAL.
    if (name && namelen == 2 && name[0] == CTL_KERN && name[1] == KERN_MAXPROC && oldlenp) {
        if (newp) {
            errno = EPERM;
            return -1;
        }
        const int limit = kMaxProcesses;
        if (oldp) {
            if (*oldlenp < sizeof limit) {
                errno = ENOMEM;
                return -1;
            }
            std::memcpy(oldp, &limit, sizeof limit);
        }
        *oldlenp = sizeof limit;
        return 0;
    }
    if (!name || namelen < 3 || name[0] != CTL_KERN || name[1] != KERN_PROC || !oldlenp) {
        errno = EINVAL;
        return -1;
    }
    if (newp) {
        errno = EPERM;
        return -1;
    }
    std::vector<kinfo_proc> table;
    auto add = [&](int pid, const std::string& command) {
        kinfo_proc p{};
        p.kp_proc.p_pid = pid;
        // The record starts zeroed and p_comm has 17 bytes, so a name cut at 16 still ends in a
        // terminator.
        std::strncpy(p.kp_proc.p_comm, command.c_str(), MAXCOMLEN);  // the command name is cut at 16
        table.push_back(p);
    };
    if (name[2] == KERN_PROC_ALL) {
        add(0, "kernel_task");
        sim::forEachTask([&](int pid, const std::string& command) { add(pid, command); });
    } else if (name[2] == KERN_PROC_PID && namelen >= 4) {
        if (name[3] == 0) {
            add(0, "kernel_task");
        } else if (task_t t = sim::findTask(name[3])) {
            add(name[3], sim::taskName(t));
        }
    } else {
        errno = EINVAL;
        return -1;
    }
    // A pid that matches no task leaves the table empty, and the call succeeds with a length of 0.
    // Callers must check the length, not just the result.
    const size_t bytes = table.size() * sizeof(kinfo_proc);
    if (!oldp) {
        *oldlenp = bytes;
        return 0;
    }
    // Only whole records are copied. With three records and room for two and a half, two are
    // copied, the length covers those two and the call fails with ENOMEM. This can also happen
    // when a process starts between the size call and the fetch.
    const size_t fit = std::min(*oldlenp / sizeof(kinfo_proc), table.size());
    if (fit) std::memcpy(oldp, table.data(), fit * sizeof(kinfo_proc));
    *oldlenp = fit * sizeof(kinfo_proc);
    if (fit < table.size()) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

}  // extern "C"

// The kernel task is pid 0 here, as in the process table, while currentPid gives -1 for it.
kern_return_t pid_for_task(task_t task, int* pid) {
    if (!pid || !task) return KERN_INVALID_ARGUMENT;
    *pid = task == sim::kernelTask() ? 0 : sim::taskPid(task);
    return KERN_SUCCESS;
}

kern_return_t mach_wait_until(uint64_t deadline) {
    // The deadline is an absolute time in Mach ticks, not a duration, and the clock works in
    // nanoseconds.
    sim::sleepUntil(sim::Clock::nsFromTicks(deadline));
    return KERN_SUCCESS;
}
