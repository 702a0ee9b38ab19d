// The firmware updater's marker as the plug-ins check it: a 4-byte System V
// segment under 'fwup' holding 57884. The segments live in the simulated
// machine; another process (with its own user) plays the updater.
#include <gmock/gmock.h>

#include <FWUpdaterDetection.h>
#include <sim/SharedMemory.h>
#include <sys/shm.h>

#include <cstring>

#include "ProcessFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Two processes take part: the test's own, which runs the checks, and a simulated updater under
// another user, so file modes and ownership decide as they would between real programs. Segments
// outlive the process that made them, hence the sweep both before and after each test.
class FWUpdater : public ProcessFixture {
  protected:
    void SetUp() override {
        sim::removeAllSharedMemorySegments();
        ProcessFixture::SetUp();
        updater = sim::createTask(pid + 5000, "FirmwareUpdater");
        sim::setTaskUser(updater, sim::createUser("updater"));
    }
    void TearDown() override {
        sim::killTask(updater);
        sim::releaseTask(updater);
        sim::removeAllSharedMemorySegments();
        ProcessFixture::TearDown();
    }
    // A marker made by the updater process: `size` bytes, `mode`, holding `value`.
    void makeMarker(uint32_t value, int mode = 0666, size_t size = 4) {
        // While this scope lasts the calls count as the updater's, which makes it the owner of the
        // segment.
        sim::TaskScope in(updater);
        const int id = shmget(kFWUpdaterShmKey, size, IPC_CREAT | mode);
        ASSERT_NE(id, -1);
        void* p = shmat(id, nullptr, 0);
        ASSERT_NE(p, reinterpret_cast<void*>(-1));
        std::memcpy(p, &value, sizeof value);
        // Detaching leaves the segment and its value in place; a System V segment stays until it
        // is removed, so a later check still finds it.
        shmdt(p);
    }
    task_t updater = nullptr;
};

TEST_F(FWUpdater, TheMarkersValueDecides) {
    struct Case {
        bool present;
        uint32_t value;
        bool active;
        const char* line;
    };
    const Case cases[] = {
        {false, 0, false, "fwUpdaterActive: No updater detected"},
        {true, 57884, true, "fwUpdaterActive correct value read"},
        {true, 57885, false, "fwUpdaterActive wrong shm value: 0xE21D"},
        {true, 0, false, "fwUpdaterActive wrong shm value: 0x0"},
    };
    // Each case starts without segments, and the log is cleared after the marker is made, so the
    // one line left comes from the check. The near miss 57885 is 0xE21D in the logged line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        sim::removeAllSharedMemorySegments();
        if (c.present) makeMarker(c.value);
        clearLines();
        EXPECT_EQ(fwUpdaterActive(), c.active);
        EXPECT_THAT(lines(), ElementsAre(c.line));
    }
    EXPECT_EQ(OSShmID, -1) << "the failed look-up of the first case";
}

// The value is the right one, but mode 0600 admits the owner alone and the check runs as another
// user, so permission decides here.
TEST_F(FWUpdater, AMarkerTheDriversUserMayNotReadIsNoUpdater) {
    makeMarker(57884, 0600);
    EXPECT_FALSE(fwUpdaterActive());
    EXPECT_THAT(lines(),
                ElementsAre("fwUpdaterActive: error EACCES, no permission to access this shared memory "
                            "segment"));
}

// The segment has 2 bytes where the check asks for 4, so the look-up fails before a value can be
// compared.
TEST_F(FWUpdater, ASegmentSmallerThanTheMarkerIsNoUpdater) {
    makeMarker(57884, 0666, 2);
    EXPECT_FALSE(fwUpdaterActive());
    EXPECT_THAT(lines(), IsEmpty()) << "EINVAL has no line";
}

TEST_F(FWUpdater, RepeatedChecksLeaveNothingAttached) {
    makeMarker(57884);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fwUpdaterActive()) << "check " << i;
    EXPECT_EQ(sim::sharedMemoryAttachments(pid), 0);
}

// The marker starts with 1, so registering has to accept the existing segment and overwrite its
// value. Its log line belongs to the updater's process, which is why the test's own log stays
// empty.
TEST_F(FWUpdater, TheUpdaterRegistersOverAnExistingMarkerAndUnregisters) {
    makeMarker(1);
    {
        sim::TaskScope in(updater);
        EXPECT_TRUE(fwupdateRegister());
    }
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_THAT(
        sim::processLog(pid + 5000),
        Contains(::testing::Field(&sim::LogLine::text, "fwupdateRegister value successfully written")));
    EXPECT_TRUE(fwUpdaterActive());
    EXPECT_EQ(sim::sharedMemoryAttachments(pid + 5000), 1) << "the updater keeps its marker attached";

    // Only the marker's owner may remove it.
    clearLines();
    EXPECT_EQ(fwupdateUnRegister(), -1);
    EXPECT_THAT(lines(true),
                ElementsAre("fwupdateUnRegister: error EPERM, the caller is not the super-user"));
    {
        sim::TaskScope in(updater);
        EXPECT_EQ(fwupdateUnRegister(), 0);
    }
    EXPECT_FALSE(fwUpdaterActive());
    EXPECT_EQ(sim::sharedMemorySegments(), 0u);
}

TEST_F(FWUpdater, UnregisteringWithoutAMarkerDoesNothing) {
    // The id is a global that an earlier test may have set, so the state without a marker is made
    // by hand.
    OSShmID = -1;
    EXPECT_EQ(fwupdateUnRegister(), 0);
    EXPECT_THAT(lines(true), IsEmpty());
}

}  // namespace
