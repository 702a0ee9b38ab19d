// Every test program runs on the simulated machine in stepped mode: time moves
// only when a test moves it, so nothing depends on the wall clock.
#include <gtest/gtest.h>

#include <sim/Clock.h>
#include <sim/KernelLog.h>
#include <sim/Task.h>

#include <memory>

namespace {

// The test harness's own output never belongs to a simulated process, even
// when a test body runs inside one (whose standard output is kept apart).
class OutsideAnyProcess : public ::testing::TestEventListener {
  public:
    // Takes ownership of inner, which must already be released from gtest's listener list or it
    // would be deleted twice.
    explicit OutsideAnyProcess(::testing::TestEventListener* inner) : m_inner(inner) {}
    void OnTestProgramStart(const ::testing::UnitTest& u) override {
        out([&] { m_inner->OnTestProgramStart(u); });
    }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
        out([&] { m_inner->OnTestIterationStart(u, i); });
    }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
        out([&] { m_inner->OnEnvironmentsSetUpStart(u); });
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
        out([&] { m_inner->OnEnvironmentsSetUpEnd(u); });
    }
    // gtest gives this callback an empty default body, so without the override the code would
    // still compile and the suite's heading would silently vanish.
    void OnTestSuiteStart(const ::testing::TestSuite& s) override {
        out([&] { m_inner->OnTestSuiteStart(s); });
    }
    void OnTestStart(const ::testing::TestInfo& t) override {
        out([&] { m_inner->OnTestStart(t); });
    }
    // Arrives in the middle of a test body when an assertion fails, possibly while a fixture's
    // TaskScope is still active; this is where the switch of task matters most.
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        out([&] { m_inner->OnTestPartResult(r); });
    }
    void OnTestEnd(const ::testing::TestInfo& t) override {
        out([&] { m_inner->OnTestEnd(t); });
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& s) override {
        out([&] { m_inner->OnTestSuiteEnd(s); });
    }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
        out([&] { m_inner->OnEnvironmentsTearDownStart(u); });
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
        out([&] { m_inner->OnEnvironmentsTearDownEnd(u); });
    }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
        out([&] { m_inner->OnTestIterationEnd(u, i); });
    }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override {
        out([&] { m_inner->OnTestProgramEnd(u); });
    }

  private:
    // Runs f at once under the kernel task; the scope object ends on return, so callers may
    // capture their arguments by reference.
    template <class F>
    void out(F f) {
        sim::TaskScope outside(sim::kernelTask());
        f();
    }
    std::unique_ptr<::testing::TestEventListener> m_inner;
};

}  // namespace

int main(int argc, char** argv) {
    // Set before any test runs, so that no test starts on a clock that moves by itself.
    sim::Clock::setMode(sim::ClockMode::Stepped);
    sim::KernelLog::setEcho(false);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Null when no default printer is installed; then there is nothing to wrap.
    if (::testing::TestEventListener* printer = listeners.default_result_printer()) {
        // Release hands the printer over without deleting it. Left in the list, it would also
        // print each event a second time, outside the wrapper. Append then gives the wrapper to
        // gtest, which deletes it and with it the printer.
        listeners.Release(printer);
        listeners.Append(new OutsideAnyProcess(printer));
    }
    return RUN_ALL_TESTS();
}
