// The MIDI driver loaded by the MIDI server stand-in against the kernel
// extension on the simulated Orvex: discovery, the CoreMIDI devices it makes
// and keeps, attaching, removal, and MIDI round the device's loopback.
#include "MidiServerFixture.h"

#include <sim/MIDIRoundTrip.h>
#include <sim/KernelAlloc.h>
#include <sim/OrvexMidiClient.h>

#include <atomic>
#include <fstream>

namespace {

// The tests watch the driver from outside, through the properties and endpoints of the CoreMIDI
// devices it makes, the lines it logs in the server process and the client state of the kernel's
// device. These two keys are the driver's own properties. They identify a device in the kept MIDI
// setup, so a test that writes such a setup must spell them as the driver does.
const CFStringRef kVIDPID = CFSTR("KorvaneVIDPID");
const CFStringRef kUID = CFSTR("KorvaneUID");
constexpr const char* kDriverName = "Tembra Orvex MIDI Driver.plugin";

using MidiServer = MidiServerFixture;

TEST_F(MidiServer, ADevicePresentAtStartIsReportedBeforeStartReturns) {
    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    const uint64_t before = sim::Clock::now();
    ASSERT_TRUE(startServer());
    EXPECT_TRUE(server->errors().empty());
    EXPECT_GE(sim::Clock::now() - before, 100 * sim::kNsPerMs) << "the publish wait";
    // The lines are indented in the log and must be trimmed before indexOf can compare their
    // beginnings.
    const auto lines = trimmed(serverLines());
    const size_t start = indexOf(lines, "+MIDI QsUSBMIDIDriver::Start");
    const size_t added = indexOf(lines, "+MIDI QsUSBMIDIDriver::MidiDeviceAdded", start);
    const size_t startEnd = indexOf(lines, "-MIDI QsUSBMIDIDriver::Start", start);
    // MidiDeviceAdded lies between the first and the last line of Start, so the device was
    // reported from within Start and not by a later notification.
    EXPECT_LT(start, added);
    EXPECT_LT(added, startEnd);
    EXPECT_EQ(lines[indexOf(lines, "creating new device")], "creating new device");
    // These messages go to standard output, not to the system log, hence the second argument.
    EXPECT_EQ(serverCount("overloading name to Orvex", true), 1u);
    EXPECT_EQ(serverCount("overloading name to MIDI", true), 1u);
    EXPECT_EQ(serverCount("VID set to"), 0u) << "the VID was there at the first reading";

    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    const MIDIDeviceRef d = MIDIGetDevice(0);
    EXPECT_EQ(stringProperty(d, kMIDIPropertyName), "Orvex");
    EXPECT_EQ(stringProperty(d, kMIDIPropertyManufacturer), "Tembra");
    EXPECT_EQ(stringProperty(entityOf(d), kMIDIPropertyName), "MIDI");
    // The vendor is in the upper 16 bits and the product in the lower: 0x6B39 and 0x0026.
    EXPECT_EQ(intProperty(d, kVIDPID), 0x6B390026);
    EXPECT_EQ(stringProperty(d, kUID), device->mWQ.getMidiSM()->mDeviceUID);
    EXPECT_EQ(intProperty(d, kMIDIPropertyOffline), 0);
    EXPECT_EQ(sim::midiDeviceDriverName(d), kDriverName);
    const MIDIEndpointRef src = MIDIEntityGetSource(entityOf(d), 0),
                          dest = MIDIEntityGetDestination(entityOf(d), 0);
    EXPECT_EQ(intProperty(src, kMIDIPropertyMaxSysExSpeed), 39000);
    EXPECT_EQ(intProperty(dest, kMIDIPropertyMaxSysExSpeed), 39000);
    void* ref1 = nullptr;
    // Starts as a non-null value so that the null found below must have been written by the call.
    void* ref2 = reinterpret_cast<void*>(1);
    MIDIEndpointGetRefCons(dest, &ref1, &ref2);
    EXPECT_NE(ref1, nullptr) << "the device";
    EXPECT_EQ(ref2, nullptr) << "port 0";
    EXPECT_TRUE(device->mWQ.hasClient()) << "attached as the device's MIDI client";
    EXPECT_EQ(serverCount("::callAttach() index:"), 1u);
}

TEST_F(MidiServer, NotesRunningStatusAndASysExComeBackFromTheLoopback) {
    ASSERT_NE(plugStreaming(), nullptr);
    ASSERT_TRUE(startServer());
    startApplication();
    const auto dest = app->destinations("Orvex"), src = app->sources("Orvex");
    ASSERT_EQ(dest.size(), 1u);
    ASSERT_EQ(src.size(), 1u);
    // Builds 300 bytes: 0xF0, 298 data bytes and 0xF7. The mask keeps the data below 0x80, as a
    // larger byte would be a status byte and end the SysEx.
    std::vector<uint8_t> sysex = {0xF0};
    while (sysex.size() < 299) sysex.push_back(uint8_t(sysex.size() & 0x7F));
    sysex.push_back(0xF7);
    // Time stamps are ignored: every packet goes out at once.
    const std::vector<sim::MIDIPacketRecord> sent = {
        {5, {0x90, 0x40, 0x7F}}, {0, {0x80, 0x40, 0x00, 0x41, 0x00}}, {0, sysex}};
    EXPECT_EQ(app->send(dest[0], sent), noErr);
    EXPECT_EQ(serverCount("srcpkt->timeStamp != 0", true), 1u);
    std::vector<sim::MIDIPacketRecord> got;
    // Whole messages are compared because the way back may divide the bytes into packets
    // differently from the way they were sent.
    const auto expected = sim::expectedMessages(sent);
    waitFor([&] {
        // Each round adds what has arrived since the last one. If the messages never match,
        // waitFor gives up after a second and the checks below show the difference.
        for (auto& p : app->read(src[0])) got.push_back(p);
        return sim::wholeMessages(got) == expected;
    });
    EXPECT_TRUE(sim::wellFormedMessages(got));
    EXPECT_EQ(sim::wholeMessages(got), expected);
    // Guards the indexing that follows.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
    // The second packet was sent as 80 40 00 41 00, with the status byte left out of its second
    // message. It comes back as two packets, each with its own 0x80.
    EXPECT_EQ(got[2].bytes, (std::vector<uint8_t>{0x80, 0x41, 0x00}));
    // The beginning of the SysEx arrives as a packet of its own, so a reader cannot expect a long
    // message in one piece.
    EXPECT_EQ(got[3].bytes, (std::vector<uint8_t>{0xF0}));
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].time, got[i].time);
    // The device got the bytes just as they were sent: the packet with running status counts 5
    // bytes, not the 6 it would have with its status repeated.
    EXPECT_EQ(m_orvex->midi().receivedBytes().size(), 3u + 5u + 300u);
}

TEST_F(MidiServer, AKeptDeviceIsOfflineUntilItComesBackAndIsThenUsedAgain) {
    ASSERT_NE(plugStreaming(), nullptr);
    ASSERT_TRUE(startServer());
    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    // The server stops while the device is still plugged in. The MIDI setup is not reset, so the
    // CoreMIDI device is still in it for the second run.
    server.reset();
    EXPECT_EQ(serverCount("MidiDeviceRemoved"), 0u) << "stopping tells the driver object nothing";
    unplug();
    // serverCount looks through the whole log of the process id, so without this the counts below
    // would include the first run.
    sim::clearProcessLog(kServerPid);

    ASSERT_TRUE(startServer());
    EXPECT_EQ(serverCount("MIDIDeviceListGetNumberOfDevices returned 1"), 1u);
    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    const MIDIDeviceRef kept = MIDIGetDevice(0);
    // Has to be read before the device is plugged in again, which sets the property back to 0.
    EXPECT_EQ(intProperty(kept, kMIDIPropertyOffline), 1) << "kept from the last run, absent";

    ASSERT_NE(plugStreaming(1), nullptr);  // the same port: the same UID
    ASSERT_TRUE(waitFor([] { return serverCount("::callAttach() index:") == 1; }));
    EXPECT_EQ(serverCount("old device found"), 1u);
    EXPECT_EQ(serverCount("creating new device"), 0u);
    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    // The same object reference shows that the kept device itself was put to use and not a copy of
    // it.
    EXPECT_EQ(MIDIGetDevice(0), kept);
    EXPECT_EQ(intProperty(kept, kMIDIPropertyOffline), 0);
}

TEST_F(MidiServer, AnotherUIDIsFoundByTheLooseSearchAndItsUIDUpdated) {
    // A setup kept with this product under another serial number.
    const MIDIDriverRef earlier = reinterpret_cast<MIDIDriverRef>(uintptr_t(0x1000));
    // The number 0x1000 is only a handle. Binding it to the driver's name makes the device below
    // count as one this driver created earlier.
    sim::bindMIDIDriver(earlier, kDriverName);
    MIDIDeviceRef d = 0;
    MIDIDeviceCreate(earlier, CFSTR("Orvex"), CFSTR("Tembra"), CFSTR("Orvex"), &d);
    MIDIDeviceAddEntity(d, CFSTR("MIDI"), false, 1, 1, nullptr);
    MIDIObjectSetIntegerProperty(d, kVIDPID, 0x6B390026);
    // VID and PID match the simulated device but the UID does not, so a search for the exact UID
    // finds nothing.
    MIDIObjectSetStringProperty(d, kUID, CFSTR("OX26-999999"));
    MIDISetupAddDevice(d);
    // The setup is written out as the file the server reads at its start. The later reset clears
    // what is held in memory, so the server can know the device only from that file.
    CFPropertyListRef setup = sim::copyMIDISetup();
    CFDataRef xml = CFPropertyListCreateData(nullptr, setup, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    std::filesystem::create_directories(
        std::filesystem::path(sim::hostPath(sim::kMIDISetupFile)).parent_path());
    std::ofstream(sim::hostPath(sim::kMIDISetupFile), std::ios::binary)
        .write(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)), CFDataGetLength(xml));
    CFRelease(xml);
    CFRelease(setup);
    sim::resetMIDISetup();

    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(startServer());
    EXPECT_EQ(serverCount("old device found"), 1u);
    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    // The old UID is replaced by the one from the device's MIDI block, so the next start can find
    // the device by its exact UID.
    EXPECT_EQ(stringProperty(MIDIGetDevice(0), kUID), device->mWQ.getMidiSM()->mDeviceUID);
    EXPECT_EQ(intProperty(MIDIGetDevice(0), kMIDIPropertyOffline), 0);
}

TEST_F(MidiServer, TwoIdenticalDevicesGetTwoCoreMIDIDevices) {
    KVDevice* first = plugStreaming(1);
    KVDevice* second = plugStreaming(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(startServer());
    ASSERT_EQ(MIDIGetNumberOfDevices(), 2u);
    // The two devices agree in VID and PID, so the second could be taken for the first one coming
    // back. Two creations show that this does not happen while the first is in use.
    EXPECT_EQ(serverCount("creating new device"), 2u);
    for (ItemCount i = 0; i < 2; ++i) {
        EXPECT_EQ(intProperty(MIDIGetDevice(i), kMIDIPropertyOffline), 0);
        EXPECT_EQ(intProperty(MIDIGetDevice(i), kVIDPID), 0x6B390026);
    }
    EXPECT_TRUE(first->mWQ.hasClient());
    EXPECT_TRUE(second->mWQ.hasClient());
    EXPECT_EQ(serverCount("::callAttach() index:"), 2u);
}

// The kernel has not written the identity yet when the driver first reads it.
class MidiServerVID : public MidiServer, public ::testing::WithParamInterface<bool> {};

// Runs twice: once with the vendor ID arriving during the wait, once with it missing throughout.
// In both cases the device must still be made.
TEST_P(MidiServerVID, TheDriverWaitsForTheVendorIDUpToTwoSeconds) {
    const bool comes = GetParam();
    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    MidiSM* block = device->mWQ.getMidiSM();
    ASSERT_NE(block, nullptr);
    // Cleared before the server starts, so the driver's first reading finds no vendor.
    block->mVendorID = 0;
    std::atomic<bool> stop{false};
    if (comes) {
        // Written back 125 ms after the driver's worker started (just before it reads).
        sim::startThread([&] {
            // Polls every 0.1 ms so that the 125 ms count from the start of the worker and not
            // from that of the server. The stop flag ends the loop if no worker ever starts.
            while (!stop && serverCount("ENTER MidiDevice::threadRun", true) == 0)
                sim::sleepFor(sim::kNsPerUs * 100);
            sim::sleepFor(125 * sim::kNsPerMs);
            block->mVendorID = 0x6B39;
        });
    }
    ASSERT_TRUE(startServer());
    stop = true;
    // The time is part of the message, so this checks how long the driver waited as well as what
    // it read.
    EXPECT_EQ(serverCount(comes ? "VID set to 6B39 after 150 ms" : "VID set to 0000 after 2050 ms"), 1u);
    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    // Without a vendor the upper half stays 0 and only the product 0x0026 is left.
    EXPECT_EQ(intProperty(MIDIGetDevice(0), kVIDPID), comes ? 0x6B390026 : 0x00000026);
}

// Names the two runs Comes and Never, so that a failure in the test report can be told apart
// without knowing the parameter.
INSTANTIATE_TEST_SUITE_P(Both, MidiServerVID, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Comes" : "Never"; });

TEST_F(MidiServer, ADeviceTheSetupRefusesIsNotAttached) {
    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    // Makes adding the device to the setup fail, after the driver has already created it.
    sim::failMIDISetupAddDevice(kMIDIServerStartErr);
    ASSERT_TRUE(startServer());
    // -10839 is the value of kMIDIServerStartErr, so the error from CoreMIDI reaches the log
    // unchanged.
    EXPECT_EQ(serverCount("QsUSBMIDIDriver::MidiDeviceAdded error -10839"), 1u);
    EXPECT_EQ(serverCount("::callAttach() index:"), 0u);
    // The device's place for a MIDI client stays free, since nobody would use the connection.
    EXPECT_FALSE(device->mWQ.hasClient());
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
}

TEST_F(MidiServer, InFirmwareUpdateModeNoDeviceIsMadeAndNoWorkerLeft) {
    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    {
        sim::HostProcess panel(300, "Tembra Orvex USB Audio Panel");
        panel.run([&] {
            auto found = sim::OrvexService::find();
            auto control =
                found ? sim::OrvexConnection::open(found->service(), sim::kOrvexControlClient) : nullptr;
            ASSERT_NE(control, nullptr);
            // The control request that switches to firmware update mode. It must go out before the
            // server starts, so that the driver meets the device in this mode from the beginning.
            QS_Dispatch block = sim::orvexControl(33);
            EXPECT_EQ(control->control(block), kIOReturnSuccess);
        });
        // The mode outlasts the process that asked for it.
        panel.end();
    }
    // A device that refuses the connection does not make the driver's start fail.
    ASSERT_TRUE(startServer());
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
    EXPECT_EQ(serverCount("MidiDeviceAdded"), 0u);
    // The connection was refused: connecting fails, and so does the detach
    // of the device's end.
    EXPECT_EQ(serverCount("MidiDevice::callDriver ioIsOpen() failed", true), 2u);
    // One start and one end: the worker was already running when the connection was refused, and
    // it has to be ended again.
    EXPECT_EQ(serverCount("ENTER MidiDevice::threadRun", true), 1u);
    EXPECT_EQ(serverCount("EXIT KVOSXDevice::threadRun", true), 1u) << "its worker ended with it";
}

TEST_F(MidiServer, AFirmwareUpdateRemovesTheDeviceOnceAndLeavesItOffline) {
    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(startServer());
    ASSERT_EQ(MIDIGetNumberOfDevices(), 1u);
    const MIDIDeviceRef d = MIDIGetDevice(0);
    {
        sim::HostProcess panel(300, "Tembra Orvex USB Audio Panel");
        panel.run([&] {
            auto found = sim::OrvexService::find();
            auto control =
                found ? sim::OrvexConnection::open(found->service(), sim::kOrvexControlClient) : nullptr;
            ASSERT_NE(control, nullptr);
            // The same request as in the test before, but now the driver is already attached and
            // has to let go of a device that is still plugged in.
            QS_Dispatch block = sim::orvexControl(33);
            EXPECT_EQ(control->control(block), kIOReturnSuccess);
        });
        panel.end();
    }
    ASSERT_TRUE(waitFor([] { return serverCount("+MIDI QsUSBMIDIDriver::MidiDeviceRemoved") == 1; }));
    EXPECT_EQ(serverCount("shutting down removed device"), 1u);
    EXPECT_EQ(serverCount("set property kMIDIPropertyOffline true"), 1u);
    EXPECT_EQ(intProperty(d, kMIDIPropertyOffline), 1);
    // Read before unplug(), while the device object still exists.
    EXPECT_FALSE(device->mWQ.hasClient()) << "detached";
    EXPECT_EQ(serverCount("EXIT KVOSXDevice::threadRun", true), 1u);
    // Preset to a non-null value, so finding null proves that the reference was cleared.
    void* ref1 = reinterpret_cast<void*>(1);
    MIDIEndpointGetRefCons(MIDIEntityGetDestination(entityOf(d), 0), &ref1, nullptr);
    EXPECT_EQ(ref1, nullptr) << "unbound";
    // The service's termination later finds nothing to remove.
    unplug();
    // Gives a second removal time to show itself. The count below must still be 1.
    sim::sleepFor(200 * sim::kNsPerMs);
    EXPECT_EQ(serverCount("+MIDI QsUSBMIDIDriver::MidiDeviceRemoved"), 1u);
    // The device stays in the setup, offline, ready to be used again when it returns.
    EXPECT_EQ(MIDIGetNumberOfDevices(), 1u);
}

TEST_F(MidiServer, UnpluggingLeavesNoConnectionMappingOrWorkerAndSendsAreRefused) {
    ASSERT_TRUE(startServer());
    startApplication();
    // Taken with server and application running but before the device is there, so the difference
    // is what the driver holds for this one device.
    const size_t serverHandles = sim::liveIOKitHandles();
    ASSERT_NE(plugStreaming(), nullptr);
    ASSERT_TRUE(waitFor([] { return serverCount("::callAttach() index:") == 1; }));
    EXPECT_GT(sim::liveIOKitHandles(), serverHandles) << "the device's service, connection and notification";
    const MIDIEndpointRef dest = app->destinations("Orvex").at(0);
    // Shows that the destination worked before the removal, so the refusal at the end is a result
    // of it.
    EXPECT_EQ(app->send(dest, {{0, {0x90, 0x40, 0x7F}}}), noErr);

    unplug();
    ASSERT_TRUE(waitFor([] { return serverCount("+MIDI QsUSBMIDIDriver::MidiDeviceRemoved") == 1; }));
    sim::Clock::settle();
    EXPECT_EQ(serverCount("EXIT KVOSXDevice::threadRun", true), 1u) << "the worker ended";
    EXPECT_EQ(sim::liveIOKitHandles(), serverHandles) << "the connection and its mapping are gone";
    EXPECT_EQ(intProperty(MIDIGetDevice(0), kMIDIPropertyOffline), 1);
    // The error differs from the kMIDINoConnection of a device that is bound but not attached:
    // here the send no longer finds a device behind the endpoint.
    EXPECT_EQ(app->send(dest, {{0, {0x90, 0x40, 0x7F}}}), kMIDIUnknownEndpoint)
        << "the destination is unbound";
}

// A worker that does not come back from MIDIReceived for 20 s: its device's
// removal waits for it 5 s only, so the server's run loop goes on; the MIDI
// block stays mapped until the worker, which still reads it, has ended; and
// the driver's Stop, after which its code may go, waits for the worker.
class StuckWorker : public MidiServerFixture {
  protected:
    static constexpr uint64_t kStuck = 20000 * sim::kNsPerMs;

    // Brings each test to the same point: the device is unplugged and reported as removed while
    // its worker is still held in the receive handler. Handles and memory views are counted before
    // the device is plugged in, so they show what the driver keeps for it.
    void SetUp() override {
        MidiServerFixture::SetUp();
        ASSERT_TRUE(startServer());
        startApplication();
        serverHandles = sim::liveIOKitHandles();
        views = sim::liveMemoryViews();
        ASSERT_NE(plugStreaming(), nullptr);
        ASSERT_TRUE(waitFor([] { return serverCount("::callAttach() index:") == 1; }));
        sim::setMIDIReceiveHandler([this](MIDIEndpointRef, const MIDIPacketList*) {
            // exchange returns the old value, so only the first call sleeps and later ones return
            // at once.
            if (!entered.exchange(true)) sim::sleepFor(kStuck);
        });
        const MIDIEndpointRef dest = app->destinations("Orvex").at(0);
        // The loopback brings this note back as input, and that takes the worker into the handler.
        EXPECT_EQ(app->send(dest, {{0, {0x90, 0x40, 0x7F}}}), noErr);
        // Unplugging earlier could meet a worker that is not yet held, and the removal would then
        // end without the wait.
        ASSERT_TRUE(waitFor([&] { return entered.load(); }));
        unplugged = sim::Clock::now();
        unplug();
        ASSERT_TRUE(
            waitFor([] { return serverCount("+MIDI QsUSBMIDIDriver::MidiDeviceRemoved") == 1; }, 8000))
            << "the run loop was held until the worker came back";
        removedAfter = sim::Clock::now() - unplugged;
    }
    static size_t exits() { return serverCount("EXIT KVOSXDevice::threadRun", true); }

    std::atomic<bool> entered{false};
    size_t serverHandles = 0, views = 0;
    uint64_t unplugged = 0, removedAfter = 0;
};

TEST_F(StuckWorker, RemovalWaitsFiveSecondsAndTheWorkerLetsGoOfTheBlock) {
    // The wait for the worker comes before the driver is told of the removal, hence the lower
    // limit. The upper one shows that it gave up long before the 20 s were over.
    EXPECT_GE(removedAfter, 5000 * sim::kNsPerMs);
    EXPECT_LT(removedAfter, 6000 * sim::kNsPerMs);
    EXPECT_EQ(serverCount("MidiDevice::term worker still running after 5 s", true), 1u);
    EXPECT_EQ(exits(), 0u) << "still in MIDIReceived";
    // Exactly one view more than before the device came. Unmapping it now would take the memory
    // from under a worker that still reads it.
    EXPECT_EQ(sim::liveMemoryViews(), views + 1) << "the worker's block is still mapped";
    EXPECT_EQ(intProperty(MIDIGetDevice(0), kMIDIPropertyOffline), 1);

    // About 15 of the 20 s remain at this point, well within the 20000 steps of 1 ms.
    EXPECT_TRUE(waitFor([] { return exits() == 1; }, 20000)) << "the worker ended";
    sim::Clock::settle();
    EXPECT_EQ(sim::liveMemoryViews(), views) << "and its block went with it";
    EXPECT_EQ(sim::liveIOKitHandles(), serverHandles) << "the connection is gone";
}

TEST_F(StuckWorker, StopWaitsForTheWorkerItLeft) {
    // Without this the test would prove nothing: a worker that had already ended leaves Stop
    // nothing to wait for.
    ASSERT_EQ(exits(), 0u);
    app.reset();
    // Destroying the server stops the driver, and the call returns only when the worker has come
    // back. In simulated time the long wait costs little.
    server.reset();
    EXPECT_EQ(exits(), 1u) << "the worker ended before the driver stopped";
    EXPECT_GE(sim::Clock::now() - unplugged, kStuck);
    EXPECT_EQ(sim::liveMemoryViews(), views);
}

TEST_F(MidiServer, ADeviceWhoseMIDIBlockIsTakenQueuesNothing) {
    KVDevice* device = plugStreaming();
    ASSERT_NE(device, nullptr);
    sim::HostProcess other(400, "MIDI Patchbay");
    // Declared outside the lambda because the connection has to stay open for the whole test: it
    // is what keeps the driver from attaching.
    std::unique_ptr<sim::OrvexMidiClient> holder;
    other.run([&] {
        auto found = sim::OrvexService::find();
        IOReturn status = kIOReturnError;
        holder = found ? sim::OrvexMidiClient::open(found->service(), &status) : nullptr;
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->attach(), kIOReturnSuccess);
    });
    ASSERT_TRUE(startServer());
    startApplication();
    EXPECT_EQ(serverCount("::callAttach() index:"), 0u);
    // The CoreMIDI device is made all the same, only the attach is refused.
    EXPECT_EQ(MIDIGetNumberOfDevices(), 1u);
    const MIDIEndpointRef dest = app->destinations("Orvex").at(0);
    void* ref1 = nullptr;
    MIDIEndpointGetRefCons(dest, &ref1, nullptr);
    EXPECT_NE(ref1, nullptr) << "a refused attach leaves the endpoints bound";
    // The endpoint still leads to the driver's device, so it is the driver that answers, with the
    // error for a device that is not attached.
    EXPECT_EQ(app->send(dest, {{0, {0x90, 0x40, 0x7F}}}), kMIDINoConnection);
    EXPECT_EQ(device->mWQ.getMidiSM()->mOut[0].fill(), 0u) << "the other client's queue is untouched";
    app.reset();
    server.reset();
    // The connection belongs to the other process and is closed in its context, before that
    // process ends. Otherwise TearDown would count its handles as left behind.
    other.run([&] { holder.reset(); });
    other.end();
}

// The milestone, as the midi-server command and orvexsim run it.
class MidiRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(MidiRoundTrip, AnApplicationsMIDIGoesRoundTheDeviceAndComesBackWellFormed) {
    // Both speeds use the same directory, so it is cleared before each run as well as after.
    const auto root =
        std::filesystem::temp_directory_path() / ("orvex-midi-trip-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    sim::setFileRoot(root.string());
    sim::resetMIDISetup();
    sim::bootIOKit();  // the machine's own objects are not the round trip's
    // Counted after the boot and before the round trip, so both must be back at these values at
    // the end.
    const int objects = sim::liveOSObjects();
    const size_t handles = sim::liveIOKitHandles();
    sim::MIDIRoundTripOptions options;
    options.fullSpeed = GetParam();
    options.out = nullptr;
    const sim::MIDIRoundTripResult r = sim::runMIDIRoundTrip(options);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.wellFormed);
    EXPECT_TRUE(r.byteExact);
    EXPECT_TRUE(r.timesNonDecreasing);
    EXPECT_TRUE(r.keptAfterRestart);
    EXPECT_TRUE(r.ok);
    // 300 / 6 = 50 and 300 / 39 = 7 in whole numbers, so the device must have received more than
    // 50 packets at full speed or more than 7 at high speed. Fewer would mean that the bytes were
    // sent in larger pieces.
    EXPECT_GT(r.devicePackets, 300u / (GetParam() ? 6u : 39u)) << "the bytes went out paced";
    // Objects still in use by pending work would otherwise be counted as left over.
    sim::Clock::settle();
    EXPECT_EQ(sim::liveOSObjects(), objects);
    EXPECT_EQ(sim::liveIOKitHandles(), handles);
    // This test has no fixture to clean up after it, so it clears the setup and removes the
    // directory itself.
    sim::resetMIDISetup();
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Speeds, MidiRoundTrip, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "FullSpeed" : "HighSpeed";
                         });

}  // namespace

namespace {

// The same server and device on the machine's real clock: the device's
// worker is a thread of its own, and a removal meets it as it runs.
class MidiServerRealTime : public MidiServerFixture {
  protected:
    void SetUp() override {
        // Set before the base class starts anything, so that the extension and its threads run on
        // the real clock from the beginning.
        sim::Clock::setMode(sim::ClockMode::Real);
        MidiServerFixture::SetUp();
    }
    void TearDown() override {
        MidiServerFixture::TearDown();
        // Comes last because the waits in the base class's TearDown still depend on the real
        // clock. The tests that follow count on the stepped one.
        sim::Clock::setMode(sim::ClockMode::Stepped);
    }
};

// Not in the suite yet: on real time the device's audio stream can be late,
// and the late write's stop then sleeps in its USB completion, which ends the
// process (the controller's workloop check). Run it with
// --gtest_also_run_disabled_tests.
TEST_F(MidiServerRealTime, DISABLED_AnUnplugMeetsTheWorkerWhileMIDIComesIn) {
    ASSERT_TRUE(startServer());
    startApplication();
    ASSERT_NE(plugStreaming(), nullptr);
    // The limit is in real milliseconds here and is more generous than the usual 1000, since the
    // machine's load now plays a part.
    ASSERT_TRUE(waitFor([] { return serverCount("::callAttach() index:") == 1; }, 5000));
    const MIDIEndpointRef dest = app->destinations("Orvex").at(0);
    const MIDIEndpointRef src = app->sources("Orvex").at(0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(app->send(dest, {{0, {0x90, 0x40, 0x7F}}}), noErr);
    // Once the first input is back, the worker is known to be delivering MIDI.
    ASSERT_TRUE(waitFor([&] { return !app->read(src).empty(); }, 5000)) << "the loopback brings it back";
    // Gives the worker more to do right before the unplug, so that the removal is likely to meet
    // it at work. The results are not checked, as only the removal matters here.
    for (int i = 0; i < 20; ++i) app->send(dest, {{0, {0x80, 0x40, 0x00}}});
    unplug();
    ASSERT_TRUE(waitFor([] { return serverCount("+MIDI QsUSBMIDIDriver::MidiDeviceRemoved") == 1; }, 10000));
    // Removal and the worker's end are waited for separately, because the two threads may finish
    // in either order.
    ASSERT_TRUE(waitFor([] { return serverCount("EXIT KVOSXDevice::threadRun", true) == 1; }, 10000));
}

}  // namespace
