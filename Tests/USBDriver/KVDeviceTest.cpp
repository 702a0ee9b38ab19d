/*
 * Drives a KVDevice on a simulated kernel by writing its public fields directly, calling a method
 * and comparing the return value, the resulting fields and the kernel log. The device belongs to
 * the fixture and outlives the test body, so tests that lend it local objects take the pointers
 * back before they return. Construction failures are provoked by destroying the device, arming an
 * allocation failure by block size and building it again. Log lines accumulate, which is why
 * several tests clear the log just before the call they examine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <KVDevice.h>
#include <MidiSM.h>
#include <IOKit/IOBufferMemoryDescriptor.h>
#include <sim/KernelAlloc.h>
#include <sim/Task.h>
#include <sim/KernelLog.h>

#include "DescriptorBytes.h"
#include "DeviceFixture.h"

namespace {

class DeviceObject : public DeviceFixture {};

// Clearing the descriptor first keeps fields such as bNumConfigurations from carrying over from an
// earlier identity. The bulk pipes and the driver block stay as they were, so a test that needs
// them sets them itself.
KVDevice& identify(KVDevice& d, uint16_t vid, uint16_t pid, uint16_t release, bool highSpeed) {
    d.mDevDesc.clear();
    d.mDevDesc.idVendor = vid;
    d.mDevDesc.idProduct = pid;
    d.mDevDesc.bcdDevice = release;
    d.mbIsUSB2Device = highSpeed ? 1 : 0;
    return d;
}

// Member order matters: families() and the expected rows fill these by position, and show() prints
// them in the same order. A predicate inserted in the middle has to be inserted in all of them.
struct Families {
    bool z, raw, regular, bulk, bulkInIsocOut, pureBulk, noDigital, ztr192, whileStreaming, freqOnOut;
    bool operator==(const Families&) const = default;
};

Families families(const KVDevice& d) {
    return {d.isZentropeCompatible(),
            d.isZentropeCompatibleWithRawMidi(),
            d.isZentropeCompatibleWithRegularMidi(),
            d.isKorvaneBulkDevice(),
            d.isKorvaneBulkInIsocOutDevice(),
            d.isPureBulkDevice(),
            d.wqHasNoDigital(),
            d.isZTR192Compatible(),
            d.canHandleRequestsWhileStreaming(),
            d.setFreqOnOutPipe()};
}

// One digit per predicate lets a failed comparison show which column differs. The ZTR192 row, for
// example, becomes 1000000110.
std::string show(const Families& f) {
    std::string s;
    for (bool b : {f.z, f.raw, f.regular, f.bulk, f.bulkInIsocOut, f.pureBulk, f.noDigital, f.ztr192,
                   f.whileStreaming, f.freqOnOut})
        s += b ? '1' : '0';
    return s;
}

// Neighbouring rows vary one input at a time. Product 0x0026 loses only its fifth digit at full
// speed, and 0x6A02 loses every digit when the release goes from 0x0200 to 0x0201. The pure bulk
// column stays 0 because no row attaches pipes.
TEST_F(DeviceObject, FamilyPredicates) {
    struct Case {
        const char* what;
        uint16_t vid, pid, release;
        bool highSpeed;
        Families expected;
    };
    const Case cases[] = {
        // z raw reg bulk bi/io pure noDig ztr stream freq
        {"product, high speed", 0x6B39, 0x0026, 0x0100, true, {1, 1, 0, 0, 1, 0, 1, 0, 0, 0}},
        {"product, full speed", 0x6B39, 0x0026, 0x0100, false, {1, 1, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"ZTR192 release", 0x5C17, 0x6A02, 0x0200, true, {1, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
        {"other 0x6A02 release", 0x5C17, 0x6A02, 0x0201, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"regular MIDI", 0x5C17, 0xA192, 0x0100, true, {1, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
        {"bulk, high speed", 0x5C17, 0x0003, 0x0100, true, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"bulk, full speed", 0x5C17, 0x0003, 0x0100, false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no raw MIDI", 0x6B39, 0x0070, 0x0100, true, {1, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
        {"with digital", 0x6B39, 0x0071, 0x0100, true, {1, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"unknown device", 0x6B39, 0x0099, 0x0100, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        // One object takes on each identity in turn, so the predicates must read the descriptor
        // when called; an answer cached from the previous row would fail.
        identify(device(), k.vid, k.pid, k.release, k.highSpeed);
        EXPECT_EQ(show(families(device())), show(k.expected)) << k.what;
    }
}

// Adds the conditions one by one: the identity at high speed is not enough, nor is the in pipe
// alone. With both pipes present, dropping to full speed turns the answer back to false.
TEST_F(DeviceObject, PureBulkNeedsBothBulkPipes) {
    KVPipeDescriptor in(nullptr), out(nullptr);
    identify(device(), 0x57D6, 0x1005, 0x0100, true);
    EXPECT_FALSE(device().isPureBulkDevice());
    device().m_pcBulkInPipe = &in;
    EXPECT_FALSE(device().isPureBulkDevice());
    device().m_pcBulkOutPipe = &out;
    EXPECT_TRUE(device().isPureBulkDevice());
    device().mbIsUSB2Device = 0;
    EXPECT_FALSE(device().isPureBulkDevice());
    // The pipes are locals of this test, so the device must not keep their addresses once the body
    // ends.
    device().m_pcBulkInPipe = device().m_pcBulkOutPipe = nullptr;
}

TEST_F(DeviceObject, DeviceSpecificData) {
    struct Case {
        uint16_t vid, pid;
        uint8_t clock0, clock1;
        uint8_t needsHighSpeed;
        int32_t inputs, outputs, delay;
    };
    const Case cases[] = {
        {0x6B39, 0x0026, 0, 0, 0, 0, 0, 0},    // the product keeps zeros
        {0x4E82, 0x8035, 1, 1, 1, 0, 0, 100},  // in three rows
        {0x5C17, 0x5B01, 1, 1, 0, 0, 0, 600}, {0x4E82, 0x8048, 0, 0, 0, 2, 2, 100},
        {0x4E82, 0x8017, 1, 1, 1, 0, 0, 0},   {0x3A6E, 0x0111, 1, 1, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        identify(device(), k.vid, k.pid, 0x0100, true);
        // The planted 99 and 1 match no expected value in the table, so they show up if
        // initDeviceSpecificData() writes only the fields a device needs and skips the reset.
        device().mDeviceSpecific.mReadNumInputs = 99;  // every call starts from zero
        device().mDeviceSpecific.mCanClockSource[2] = 1;
        // Several rows log the same text: the first and the last two all end in "0 0 0". Without
        // clearing, a later row could pass on an earlier row's line.
        sim::KernelLog::clear();
        device().initDeviceSpecificData();
        const DeviceSpecificData& s = device().mDeviceSpecific;
        EXPECT_EQ(s.mCanClockSource[0], k.clock0) << std::hex << k.pid;
        EXPECT_EQ(s.mCanClockSource[1], k.clock1) << std::hex << k.pid;
        EXPECT_EQ(s.mCanClockSource[2], 0) << std::hex << k.pid;
        EXPECT_EQ(s.mNeedsHighSpeed, k.needsHighSpeed) << std::hex << k.pid;
        EXPECT_EQ(s.mReadNumInputs, k.inputs) << std::hex << k.pid;
        EXPECT_EQ(s.mReadNumOutputs, k.outputs) << std::hex << k.pid;
        EXPECT_EQ(s.mPostConfigDelay, k.delay) << std::hex << k.pid;
        EXPECT_TRUE(sim::KernelLog::contains("USB: mDeviceSpecific-> " + std::to_string(k.inputs) + " " +
                                             std::to_string(k.outputs) + " " + std::to_string(k.delay)));
    }
}

TEST_F(DeviceObject, ConstructionState) {
    KVDevice& d = device();
    EXPECT_EQ(d.mHogID, -1);
    EXPECT_EQ(d.mNumHubs, 0u);
    EXPECT_EQ(d.mbFirstDescriptorScan, 1);
    EXPECT_EQ(d.mSelectedDMAInputChannels, 16u);
    ASSERT_NE(d.mDMAAudioInBuffer, nullptr);
    EXPECT_EQ(d.mDMAAudioInBuffer->getCapacity(), 4096u);
    // The byte pointer is an alias into the buffer object, not a second allocation, so it is valid
    // only as long as that buffer.
    EXPECT_EQ(d.mDMAAudioInBytes, d.mDMAAudioInBuffer->getBytesNoCopy());
    for (uint16_t r : d.KT580Registers) EXPECT_EQ(r, 0xFFFF);
    ASSERT_NE(d.getAPIDeviceInfoPtr(), nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(d.getAPIDeviceInfoPtr());
    size_t nonZero = 0;
    // Counting over raw bytes covers every field and any padding, so a field added to
    // APIDeviceInfo is checked without touching this test.
    for (size_t i = 0; i < sizeof(APIDeviceInfo); ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    // The transport is set up with its MIDI block, empty.
    ASSERT_NE(d.getMidiSharedMemory(), nullptr);
    EXPECT_EQ(d.getMidiSharedMemory()->getSize(), uint64_t(kMidiSMSize));
    ASSERT_NE(d.mWQ.getMidiSM(), nullptr);
    EXPECT_EQ(d.mWQ.getMidiSM()->mTerminate, 0u);
    EXPECT_EQ(d.mWQ.getMidiSM()->mOut[0].fill(), 0u);
    EXPECT_EQ(d.mWQ.controlPortByte(), 0xE0);
    EXPECT_EQ(d.mWQ.packetLength(), 9);
    EXPECT_EQ(d.mWQ.port2Offset(), 4);
    EXPECT_FALSE(d.mWQ.isRunning());
    EXPECT_EQ(d.getCountConfigurationDescriptors(), 0);
    // With no configurations stored, index 0 is already out of range; it and a negative index both
    // give null.
    EXPECT_EQ(d.getConfigurationDescriptor(0), nullptr);
    EXPECT_EQ(d.getConfigurationDescriptor(-1), nullptr);
}

TEST_F(DeviceObject, WithoutMemoryForTheCapabilityBlock) {
    // The allocation happens during construction, so the existing device has to go and the failure
    // has to be armed before makeDevice() runs.
    destroyDevice();
    sim::KernelAlloc::failSize(sizeof(APIDeviceInfo), 1);
    makeDevice();
    EXPECT_EQ(device().getAPIDeviceInfoPtr(), nullptr);
    // A field set as in a normal construction shows that the failed allocation did not cut the
    // rest of the setup short.
    EXPECT_EQ(device().mHogID, -1);
}

// Without its MIDI block the transport refuses a client and fills nothing.
TEST_F(DeviceObject, WithoutMemoryForTheMidiBlock) {
    destroyDevice();
    sim::KernelAlloc::failSize(kMidiSMSize, 1);
    makeDevice();
    WQ& wq = device().mWQ;
    EXPECT_EQ(device().getMidiSharedMemory(), nullptr);
    EXPECT_EQ(wq.getMidiSM(), nullptr);
    sim::KernelLog::clear();
    wq.initializeSM();
    EXPECT_TRUE(sim::KernelLog::contains("WQ::InitializeSM [MIDI]m_pMidiSM NULL"));
    // The argument is just a non-null address, not a real client object, so the transport has to
    // refuse before it uses the client in any way.
    EXPECT_FALSE(wq.clientAttach(reinterpret_cast<MidiUserClientTEMBRAORVEX*>(&wq)));
    EXPECT_TRUE(sim::KernelLog::contains("WQ::clientAttach - m_pMidiSM is NULL"));
    wq.fireOutput();
    EXPECT_EQ(wq.pendingBytes(), 0u);
}

TEST_F(DeviceObject, DestructionOrderAndNothingLeft) {
    auto* config = new KVConfigurationDescriptor;
    ASSERT_TRUE(device().mConfigurations.add(config));
    // Taken after the configuration is added, so that the configuration's own block is part of the
    // count that must disappear.
    size_t before = sim::KernelAlloc::liveBlocks();
    destroyDevice();
    EXPECT_TRUE(sim::KernelLog::contains("void KVDevice::terminate()"));
    // The real-time thread is stopped first; this object never started one.
    const auto lines = sim::KernelLog::lines();
    // Gives the position of a line that matches the whole text, or lines.size() when there is
    // none.
    const auto at = [&lines](const char* text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("KeThread::term ENTER"), at("KeThread::term EXIT"));
    // The previous check would also hold if EXIT were missing, since a missing line sorts last.
    // This one rules that out, and together they prove that both lines exist in order.
    EXPECT_LT(at("KeThread::term EXIT"), ptrdiff_t(lines.size()));
    EXPECT_FALSE(sim::KernelLog::contains("...must end thread"));
    EXPECT_TRUE(sim::KernelLog::contains("+KVDevice::~KVDevice"));
    EXPECT_TRUE(sim::KernelLog::contains("+WQ::term()"));
    EXPECT_EQ(sim::KernelLog::linesContaining("+IsocData::term()").size(), 4u);
    // The device object, its capability block, its input buffer, the four
    // rings' decode buffers, the MIDI block and the configuration are gone.
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before - 9);
    EXPECT_EQ(sim::liveOSObjects(), m_objects);
}

TEST_F(DeviceObject, DummyRecordsWithoutDriverBlock) {
    sim::KernelLog::clear();
    // With mpDriverSM unset the getter still returns a usable record instead of null, so callers
    // can read zeros from it. It logs each time, as the second call below confirms.
    QsChannelSettings* s = device().getCurrentSettings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->iFrequency, 0u);
    EXPECT_EQ(s->iConfiguration, 0u);
    EXPECT_EQ(
        sim::KernelLog::linesContaining("USB: getCurrentSettings returns globDummyQsChannelSettings").size(),
        1u);
    device().getCurrentSettings();
    EXPECT_EQ(
        sim::KernelLog::linesContaining("USB: getCurrentSettings returns globDummyQsChannelSettings").size(),
        2u);
    QsWqExtData* w = device().getWqExtData();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mRoutingIn1, 0u);
    // Without a driver block nothing may be marked as stored, so the valid flag has to stay 0.
    device().storeSettings();
    EXPECT_EQ(device().mbStoredControlsValid, 0);
}

TEST_F(DeviceObject, RecordsInTheDriverBlock) {
    auto block = std::make_unique<DriverSM>();
    std::memset(block.get(), 0, sizeof(DriverSM));
    // The two copies get different values on purpose: finding 0x42 in the stored controls proves
    // that storeSettings() reads the device's copy, while 0x17 would mean it read the block.
    device().mCurrentControls.cOut.aEndpoints[1].aVolumes[2][1] = 0x42;
    block->mCurrentControls.cOut.aEndpoints[1].aVolumes[2][1] = 0x17;  // what a client wrote over the copy
    device().mpDriverSM = block.get();
    // The records are the device object's own; the block only shows them.
    EXPECT_EQ(device().getCurrentSettings(), &device().mCurrentSettings);
    EXPECT_EQ(device().getWqExtData(), &device().mWqExtData);
    device().storeSettings();
    EXPECT_EQ(device().mbStoredControlsValid, 1);
    EXPECT_EQ(device().mStoredControls.cOut.aEndpoints[1].aVolumes[2][1], 0x42);

    sim::KernelLog::clear();
    // These become the "old" counts in the log line, which shows that setReadChannels() reports
    // them before overwriting them with 8 and 6.
    device().mDeviceSpecific.mReadNumInputs = 2;
    device().mDeviceSpecific.mReadNumOutputs = 2;
    device().setReadChannels(8, 6);
    EXPECT_EQ(device().mCurrentSettings.iInChannels, 8u);
    EXPECT_EQ(device().mCurrentSettings.iOutChannels, 6u);
    EXPECT_EQ(block->mCurrentSettings.iInChannels, 8u);  // published
    EXPECT_EQ(block->mCurrentSettings.iOutChannels, 6u);
    EXPECT_EQ(device().mDeviceSpecific.mReadNumInputs, 8);
    EXPECT_EQ(device().mbReadChannelsChanged, 0);              // not streaming
    EXPECT_TRUE(sim::KernelLog::contains("Set outMixer6CH"));  // the device's 6 outputs
    EXPECT_TRUE(sim::KernelLog::contains("USB: Old input and output channel count to 2 2"));
    EXPECT_TRUE(sim::KernelLog::contains("USB: Setting new input and output channel count to 8 6"));
    // The same call now has to raise the change flag, because the counts move from 8 and 6 to 4
    // and 4 while streaming is on.
    device().m_bStreamingStarted = 1;
    device().setReadChannels(4, 4);
    EXPECT_EQ(device().mbReadChannelsChanged, 1);
    // The block is owned by the local unique_ptr and dies with this test, so the device is
    // detached from it and returned to the idle state first.
    device().m_bStreamingStarted = 0;
    device().mpDriverSM = nullptr;
}

TEST_F(DeviceObject, CapabilityBlockFromTheParsedConfigurations) {
    using namespace desc;
    // The identity must be in place before the loop, because scan() is given the device's VIDPID.
    identify(device(), 0x6B39, 0x0026, 0x0100, true);
    // One configuration more than the block reports: five are parsed, but the count reads 4 and
    // the last entry, index 3, carries configuration value 4.
    device().mDevDesc.bNumConfigurations = 5;
    for (uint8_t value = 1; value <= 5; ++value) {
        Bytes bytes = config(2, value,
                             interface(0, 0, 0, 0xFF, 0) + interface(1, 0, 0, 0xFF, 0) +
                                 streamingAlternate(1, 1, 0x84, 512, 2, 24, {44100, 48000}));
        USBByteBuffer buffer(bytes.data(), uint32_t(bytes.size()));
        auto* c = new KVConfigurationDescriptor;
        ASSERT_TRUE(c->scan(buffer, device().getVIDPID()));
        // From here the device owns the configuration and frees it on destruction.
        ASSERT_TRUE(device().mConfigurations.add(c));
    }
    // The block starts out zeroed, so it is filled with 0xEE to prove that the build clears it.
    // Otherwise the reserved field and the absent interface 2 would read 0 even if nobody had
    // written them.
    std::memset(device().getAPIDeviceInfoPtr(), 0xEE, sizeof(APIDeviceInfo));
    ASSERT_TRUE(device().buildInternalAPIDeviceInfo());
    const APIDeviceInfo& info = *device().getAPIDeviceInfoPtr();
    EXPECT_EQ(info.m_uVendorID, 0x6B39);
    EXPECT_EQ(info.m_uProductID, 0x0026);
    EXPECT_EQ(info.m_uRelease, 0x0100);
    EXPECT_EQ(info.m_uNumConfigurations, 4);
    EXPECT_EQ(info.m_uReserved, 0);
    EXPECT_EQ(info.m_cConfigurations[3].m_uConfigurationValue, 4);
    const APIInterfaceInfo& in = info.m_cConfigurations[0].m_cInterfaces[1];
    EXPECT_EQ(in.m_uInterfaceSubClass, 2);  // re-classed for the product
    ASSERT_EQ(in.m_uNumFormats, 1);
    EXPECT_EQ(in.m_cFormats[0].m_cEndpoints[0].m_uAddress, 0x84);
    EXPECT_EQ(info.m_cConfigurations[0].m_cInterfaces[2].m_uInterfaceNumber, 0);  // no interface 2

    // Second half: a device whose block could not be allocated must report failure rather than
    // write through the null pointer.
    destroyDevice();
    sim::KernelAlloc::failSize(sizeof(APIDeviceInfo), 1);
    makeDevice();
    EXPECT_FALSE(device().buildInternalAPIDeviceInfo());
}

// Killing the task and releasing it are separate steps: the process must count as dead while its
// task object is still held. The log shows the pid in both bases, 4711 being 0x1267.
TEST(IsProcessAlive, AnswersForLiveAndEndedProcesses) {
    task_t task = sim::createTask(4711, "coreaudiod");
    sim::KernelLog::clear();
    EXPECT_TRUE(isProcessAlive(4711));
    sim::killTask(task);
    EXPECT_FALSE(isProcessAlive(4711));
    EXPECT_TRUE(sim::KernelLog::contains("Process 4711 (0x1267) is dead reset hog owner"));
    sim::releaseTask(task);
    // -1 is also the initial mHogID, so a device without a hog owner never appears to have a live
    // one.
    EXPECT_FALSE(isProcessAlive(-1));
}

}  // namespace
