// The BSD side of user space: the process table, uname, the system log and
// standard output kept per process, sleeps on the machine's clock, the
// process identity and its threads' process.
#include <gtest/gtest.h>

#include <mach/mach.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using sim::Clock;

namespace {

// Ties a simulated task to a scope: it exists from construction and is killed, then released,
// however the test leaves, an early ASSERT return included. The kill comes first because it still
// needs the handle.
struct Process {
    task_t task;
    Process(int pid, const char* name) : task(sim::createTask(pid, name)) {}
    ~Process() {
        sim::killTask(task);
        sim::releaseTask(task);
    }
};

// Asks twice, as sysctl expects: a null buffer yields the size in bytes, and the second call fills
// a table of that size. A failure of either call gives an empty table, so callers see missing
// names and not an error.
std::vector<kinfo_proc> processTable() {
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    size_t size = 0;
    if (sysctl(name, 3, nullptr, &size, nullptr, 0) != 0) return {};
    std::vector<kinfo_proc> table(size / sizeof(kinfo_proc));
    if (sysctl(name, 3, table.data(), &size, nullptr, 0) != 0) return {};
    // The second call writes back the bytes it copied, so the table is trimmed to the records that
    // were really filled.
    table.resize(size / sizeof(kinfo_proc));
    return table;
}

}  // namespace

TEST(BSD, SysctlListsTheTasksWithSixteenCharacterNames) {
    Process a(4101, "coreaudiod");
    Process b(4102, "Digital Performer Pro");  // longer than a command name holds
    auto table = processTable();
    std::string first, second;
    for (auto& p : table) {
        if (p.kp_proc.p_pid == 4101) first = p.kp_proc.p_comm;
        if (p.kp_proc.p_pid == 4102) second = p.kp_proc.p_comm;
    }
    EXPECT_EQ(first, "coreaudiod");
    // The 21 characters are cut after the sixteenth, inside a word: 7 for "Digital", 1 for the
    // space, 8 for "Performe".
    EXPECT_EQ(second, "Digital Performe");
    EXPECT_EQ(second.size(), 16u);
    // Too small a buffer: what fits, and ENOMEM.
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    kinfo_proc one;
    size_t size = sizeof one;
    // Tasks a and b are both alive, so the table has at least two records and a buffer for one
    // must fall short.
    EXPECT_EQ(sysctl(name, 3, &one, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(size, sizeof one);
    int bad[] = {CTL_KERN, 99, 0};
    EXPECT_EQ(sysctl(bad, 3, nullptr, &size, nullptr, 0), -1);
    // The lookup by process takes its pid as a fourth name element, hence the length of 4 in the
    // call.
    int byPid[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, 4102};
    size = sizeof one;
    ASSERT_EQ(sysctl(byPid, 4, &one, &size, nullptr, 0), 0);
    EXPECT_EQ(std::string(one.kp_proc.p_comm), "Digital Performe");
}

TEST(BSD, UnameAnswersTheKernelMajorRelease) {
    sim::setKernelMajorVersion(13);
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_STREQ(u.sysname, "Darwin");
    EXPECT_STREQ(u.release, "13.0.0");
    // Changed between two calls to show that uname reads the setting anew and keeps no earlier
    // answer.
    sim::setKernelMajorVersion(10);
    ASSERT_EQ(uname(&u), 0);
    EXPECT_STREQ(u.release, "10.0.0");
}

TEST(BSD, SystemLogAndStandardOutputAreKeptPerProcess) {
    sim::captureStandardOutput();
    Process a(4201, "coreaudiod");
    Process b(4202, "loginwindow");
    {
        // While the scope lives, this thread acts as task a: its log lines, its output and its pid
        // are those of 4201.
        sim::TaskScope in(a.task);
        syslog(LOG_WARNING, "QsASPlugInCreate\n");
        std::printf("QsASPlugInQueryInterface\n");
        // Output without a newline is held back until the line ends, so these two calls make one
        // entry and the log has three, not four.
        std::printf("half a ");
        std::printf("line\n");
        EXPECT_EQ(getpid(), 4201);
        int pid = 0;
        EXPECT_EQ(pid_for_task(mach_task_self(), &pid), KERN_SUCCESS);
        EXPECT_EQ(pid, 4201);
    }
    {
        sim::TaskScope in(b.task);
        syslog(LOG_ERR, "%s %d", "other", 7);
    }
    auto la = sim::processLog(4201);
    ASSERT_EQ(la.size(), 3u);
    EXPECT_EQ(la[0].priority, LOG_WARNING);
    EXPECT_EQ(la[0].text, "QsASPlugInCreate");
    EXPECT_EQ(la[1].priority, sim::kStandardOutputPriority);
    EXPECT_EQ(la[1].text, "QsASPlugInQueryInterface");
    EXPECT_EQ(la[2].text, "half a line");
    auto lb = sim::processLog(4202);
    ASSERT_EQ(lb.size(), 1u);
    EXPECT_EQ(lb[0].priority, LOG_ERR);
    EXPECT_EQ(lb[0].text, "other 7");
    sim::clearProcessLog(4201);
    EXPECT_TRUE(sim::processLog(4201).empty());
}

// A host that turns echoing on before its first process still keeps that
// process's standard output (ctest runs this case in a fresh program).
TEST(BSD, EchoingBeforeTheFirstCaptureStillCaptures) {
    sim::setProcessLogEcho(true);
    sim::setProcessLogEcho(false);
    sim::captureStandardOutput();
    Process a(4211, "MIDIServer");
    {
        sim::TaskScope in(a.task);
        std::printf("ENTER MidiDevice::threadRun\n");
    }
    auto la = sim::processLog(4211);
    ASSERT_EQ(la.size(), 1u);
    EXPECT_EQ(la[0].priority, sim::kStandardOutputPriority);
    EXPECT_EQ(la[0].text, "ENTER MidiDevice::threadRun");
    sim::clearProcessLog(4211);
}

namespace {
// Asks for the pid inside the new thread and logs it, so the text itself shows which process the
// thread believes it is in.
void* logFromThread(void*) {
    syslog(LOG_NOTICE, "from a thread of pid %d", getpid());
    return nullptr;
}
}  // namespace

TEST(BSD, ThreadsRunInTheProcessThatMadeThem) {
    Process a(4301, "loginwindow");
    pthread_t t;
    {
        sim::TaskScope in(a.task);
        ASSERT_EQ(pthread_create(&t, nullptr, logFromThread, nullptr), 0);
    }
    // Joined after the scope has ended: the thread keeps the process it was created in, whatever
    // its creator is now. The join also ensures that the line is written before the log is read.
    pthread_join(t, nullptr);
    auto lines = sim::processLog(4301);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "from a thread of pid 4301");
}

TEST(BSD, SleepsRunOnTheMachineClock) {
    // The sums below are exact because time moves by the sleeps alone: 2500 us, then 1 ms makes
    // 3500, the refused sleep adds nothing, 1 ms makes 4500, and 2 s makes 2004500.
    const uint64_t start = Clock::now();
    usleep(2500);
    EXPECT_EQ(Clock::now() - start, 2500 * sim::kNsPerUs);
    timespec ts{0, 1000000};
    EXPECT_EQ(nanosleep(&ts, nullptr), 0);
    EXPECT_EQ(Clock::now() - start, 3500 * sim::kNsPerUs);
    // A full second in the nanosecond field is one past its largest valid value, 999999999.
    timespec bad{0, 1000000000};
    EXPECT_EQ(nanosleep(&bad, nullptr), -1);
    // This call takes a deadline in ticks of absolute time, not a duration, so the millisecond is
    // converted and added to the present.
    EXPECT_EQ(mach_wait_until(mach_absolute_time() + Clock::ticksFromNs(sim::kNsPerMs)), KERN_SUCCESS);
    EXPECT_EQ(Clock::now() - start, 4500 * sim::kNsPerUs);
    EXPECT_EQ(sleep(2), 0u);
    EXPECT_EQ(Clock::now() - start, 2004500 * sim::kNsPerUs);
}
