// USBDevice's requests through the control connection: versions, texts, the
// wrappers' answers and failure values, device requests in both layouts,
// and the control-port bytes.
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <OSXDispatch.h>
#include <sim/OrvexClient.h>

#include <functional>
#include <numeric>

#include "DriverAPIFixture.h"

namespace {

// Reaches the fields the table of a device keeps.
class Inspect : public USBDevice {
  public:
    // Protected members can be reached only through the derived type, hence the cast.
    static const char* vendor(USBDevice* d) { return static_cast<Inspect*>(d)->m_VendorString; }
    static bool highSpeed(USBDevice* d) { return static_cast<Inspect*>(d)->m_bHighSpeed; }
    // As a driver of major version 1 would answer.
    static void pretendMajor(USBDevice* d, uint32_t major) {
        // Changes only the major number the device object keeps, which request looks at when it
        // picks a layout. The kernel extension is not touched.
        static_cast<Inspect*>(d)->m_DriverVersion.mMajor = major;
    }
};

// A driver word holds major, minor, stage and build, one byte each from the top. 0x010A0509 gives
// major 1, minor 10, stage 5 and build 9, so "1.10d9". The minor is padded to two digits. Stages 0
// and 5 print d, 1 prints a, 2 prints b and 3 prints rc, each followed by the build, while stage 4
// ends the text after the minor, as in "2.05".
TEST(VersionText, DriverWordsAndFirmwareText) {
    struct Case {
        uint32_t word;
        const char* text;
    };
    const Case cases[] = {{0x03020000, "3.02d0"}, {0x01020304, "1.02rc4"}, {0x02050400, "2.05"},
                          {0x01000101, "1.00a1"}, {0x01000202, "1.00b2"},  {0x010A0509, "1.10d9"}};
    for (const Case& c : cases) {
        QsVersion v{};
        v.mMajor = c.word >> 24;
        v.mMinor = c.word >> 16 & 0xFF;
        v.mStage = c.word >> 8 & 0xFF;
        v.mBuild = c.word & 0xFF;
        _qsapiMakeVersionString(v);
        EXPECT_STREQ(v.mText, c.text) << std::hex << c.word;
    }
    // The firmware text is three plain numbers joined by dots, without padding or a stage letter.
    QsVersion f{};
    f.mMajor = 1;
    f.mMinor = 2;
    f.mStage = 3;
    _qsapiMakeVersionStringFirmware(f);
    EXPECT_STREQ(f.mText, "1.2.3");
}

// The fixture has already opened the device, so these are the values that open collected.
TEST_F(OpenDeviceFixture, OpenReadsDriverVersionTextsAndSpeed) {
    QsVersion v;
    ASSERT_TRUE(device->getDriverVersion(v));
    EXPECT_EQ(v.mMajor, 3u);
    EXPECT_EQ(v.mMinor, 2u);
    EXPECT_EQ(v.mStage, 0u);
    // The character '0', code 48, and not the number 0. Firmware versions carry their build number
    // in this field instead.
    EXPECT_EQ(v.mRaw, '0');
    EXPECT_STREQ(v.mText, "3.02d0");
    EXPECT_STREQ(Inspect::vendor(device), "Tembra");
    EXPECT_STREQ(device->getProductString(), "Orvex");
    EXPECT_TRUE(Inspect::highSpeed(device));
    QS_DeviceDescriptor d;
    ASSERT_TRUE(device->getDeviceDescriptor(d));
    EXPECT_TRUE(d.isDevice(0x6B39, 0x0026, QS_DeviceDescriptor::kAnyRelease));
    EXPECT_TRUE(device->isOpen());
    // Opens are not counted: after two successful opens a single close is enough to close the
    // device.
    EXPECT_TRUE(device->open(false)) << "already open";
    device->close();
    EXPECT_FALSE(device->isOpen());
    EXPECT_TRUE(device->open(false)) << "open again after close";
}

// "Tembra" does not fit into four bytes, so three letters and a terminator are written. The
// returned count is of bytes written and includes the terminator.
TEST_F(OpenDeviceFixture, DeviceIoControlCopiesAtMostTheOutputAndEndsTexts) {
    const io_connect_t handle = 1;  // any non-zero handle: the device's own connection is used
    char text[4];
    // Starts at a value no call here returns, so a call that leaves it untouched is noticed.
    unsigned long returned = 99;
    ASSERT_TRUE(device->DeviceIoControl(handle, USBDevice::IOCTL_VendorString, nullptr, 0, text, sizeof text,
                                        &returned, nullptr));
    EXPECT_STREQ(text, "Tem");
    EXPECT_EQ(returned, 4u);
    uint8_t registers[4] = {};
    ASSERT_TRUE(device->DeviceIoControl(handle, USBDevice::IOCTL_Registers, nullptr, 0, registers,
                                        sizeof registers, &returned, nullptr));
    EXPECT_EQ(registers[0], 3) << "three register bytes follow";
    EXPECT_TRUE(device->DeviceIoControl(handle, USBDevice::IOCTL_HighSpeed, nullptr, 0, nullptr, 0, &returned,
                                        nullptr));
    EXPECT_EQ(returned, 0u) << "nothing to copy into";
    // Two refusals on an open device: a code that is not known, and a handle of zero even though
    // the device has its own connection.
    EXPECT_FALSE(device->DeviceIoControl(handle, 40, nullptr, 0, text, sizeof text, &returned, nullptr));
    EXPECT_FALSE(device->DeviceIoControl(0, USBDevice::IOCTL_VendorString, nullptr, 0, text, sizeof text,
                                         &returned, nullptr));
}

TEST_F(OpenDeviceFixture, WrappersReadWhatTheKernelAnswers) {
    EXPECT_EQ(device->getDigitalOutSelector(), 0);
    EXPECT_EQ(device->getCountBufferSizes(), 3);
    EXPECT_EQ(device->getBufferSize(5), 20);
    EXPECT_EQ(device->getCurrentBufferSize(), 8);
    EXPECT_EQ(device->getCurrentClockSource(), 0);
    EXPECT_EQ(device->getUSB1Mode(), 0);
    EXPECT_EQ(device->getDigitalOutMode(), 0);
    EXPECT_EQ(device->getRouting(true, 1), 1) << "the default input routing word 1";
    // A routing call that fails answers the index it was given. Writing 0 at index 1 tells the two
    // apart, since a failure would have answered 1, and the read below confirms the value was
    // stored.
    EXPECT_EQ(device->setRouting(false, 1, 0), 0);
    EXPECT_EQ(device->getRouting(false, 1), 0);
    EXPECT_EQ(device->getRouting(true, 7), 7) << "no such word: the index";
    QS_DigitalStatus status{};
    ASSERT_TRUE(device->getDigitalStatus(status));
    EXPECT_EQ(status.mLockState, 1u);
    QS_LevelInfo levels;
    // Filled with a pattern so that the 0 checked below must have been written by the call.
    std::memset(&levels, 0xAA, sizeof levels);
    ASSERT_TRUE(device->readLevelInfo(levels));
    EXPECT_EQ(levels.mInputLevel[0], 0);
    EXPECT_EQ(device->setBufferSize(256), 0) << "no request sets a buffer size";
    QS_DeviceConfiguration c{};
    ASSERT_TRUE(device->getCurrentConfiguration(c));
    EXPECT_EQ(c.mSampleRate, 44100u);
}

// The five blocks are one read for the getter, then a read and a write for each of the two
// setters. The writes are therefore blocks 2 and 4. Had the device kept the first bit, the last
// write would carry 0x18 instead of 0x10.
TEST_F(OpenDeviceFixture, PomekBitsAreReadModifiedAndWritten) {
    sim::recordConnectionCalls(true);
    EXPECT_FALSE(device->getPomekCpldDigitalMon());
    ASSERT_TRUE(device->setPomekCpldMixOutSel(true));
    ASSERT_TRUE(device->setPomekCpldDigitalMon(true));
    const auto blocks = sentBlocks();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[1].code, 4u) << "read first";
    EXPECT_EQ(blocks[2].code, 5u);
    EXPECT_EQ(blocks[2].payload[0], 0x08);
    EXPECT_EQ(blocks[4].code, 5u);
    // The product keeps no such byte: each write starts from what it reads (0).
    EXPECT_EQ(blocks[4].payload[0], 0x10);
}

// Every wrapper of a closed device answers its failure value and sends nothing.
TEST_F(DriverAPIFixture, AClosedDeviceAnswersTheFailureValues) {
    plug();
    init();
    ASSERT_EQ(events.size(), 1u);
    USBDevice* d = events[0].device;
    // Arrival puts a device in the table but does not open it, which is the state this test needs.
    ASSERT_FALSE(d->isOpen());
    // Recording begins after discovery, so whatever init sent is not counted against the wrappers.
    sim::recordConnectionCalls(true);
    QS_DeviceConfiguration c{};
    QS_DigitalStatus status{};
    QS_LevelInfo levels{};
    QsVersion v;
    // The pattern makes the check for 0 after the table meaningful: getDriverVersion has to clear
    // the record even when it fails.
    std::memset(&v, 0x55, sizeof v);
    QS_DeviceDescriptor descriptor{};
    uint8_t data[4] = {};
    struct Case {
        const char* what;
        // One wide type holds the bool, int and enum answers, so one loop can compare them all.
        long got, expected;
    };
    // The calls are made while this table is being built, top to bottom, and the loop below only
    // compares. Failure values differ by wrapper: routing answers the index it was given, the
    // selectors and modes answer -1, counts and sizes answer 0, and the rest answer false or 0.
    const Case cases[] = {
        {"getRouting(true, 2)", d->getRouting(true, 2), 2},
        {"setRouting(false, 1, 5)", d->setRouting(false, 1, 5), 1},
        {"readLevelInfo", d->readLevelInfo(levels), false},
        {"getDigitalOutSelector", d->getDigitalOutSelector(), -1},
        {"getCurrentClockSource", d->getCurrentClockSource(), -1},
        {"setClockSource", d->setClockSource(QSE_ClockSource(1)), -1},
        {"getUSB1Mode", d->getUSB1Mode(), -1},
        {"setUSB1Mode", d->setUSB1Mode(QSE_USB1Mode(1)), -1},
        {"getDigitalOutMode", d->getDigitalOutMode(), -1},
        {"setDigitalOutMode", d->setDigitalOutMode(QSE_DigitalOutMode(1)), -1},
        {"getCountConfigurations", d->getCountConfigurations(), 0},
        {"getCountBufferSizes", d->getCountBufferSizes(), 0},
        {"getBufferSize", d->getBufferSize(1), 0},
        {"getCurrentBufferSize", d->getCurrentBufferSize(), 0},
        {"getConfigStatus", d->getConfigStatus(), 0},
        {"canClockSource", d->canClockSource(QSE_ClockSource(0)), false},
        {"getPomekCpldDigitalMon", d->getPomekCpldDigitalMon(), false},
        {"setPomekCpldMixOutSel", d->setPomekCpldMixOutSel(true), false},
        {"suspendStreaming", d->suspendStreaming(), false},
        {"resumeStreaming", d->resumeStreaming(), false},
        {"prepareFirmwareUpdate", d->prepareFirmwareUpdate(), false},
        {"getCurrentConfiguration", d->getCurrentConfiguration(c), false},
        {"getDigitalStatus", d->getDigitalStatus(status), false},
        {"getWMRegister", d->getWMRegister(0, 1), 0},
        {"setWMRegister", d->setWMRegister(0, 1, 2), 0},
        {"getDriverVersion", d->getDriverVersion(v), false},
        {"getFirmwareVersion", d->getFirmwareVersion(v, false), false},
        {"getDeviceDescriptor", d->getDeviceDescriptor(descriptor), false},
        {"sendCPortBytes", d->sendCPortBytes(sizeof data, data), false},
        {"request",
         d->request(USBDevice::EDIR_In, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x56, 0, 0, data, 3,
                    true),
         false},
        {"replugDevice", d->replugDevice(true), false},
        {"sendCPortBytesStatic(null)", USBDevice::sendCPortBytesStatic(nullptr, data, 1), false},
    };
    for (const Case& k : cases) EXPECT_EQ(k.got, k.expected) << k.what;
    EXPECT_EQ(v.mMajor, 0u) << "the version record is cleared";
    EXPECT_TRUE(sim::connectionCalls().empty());
}

TEST_F(OpenDeviceFixture, FirmwareWordOfTheKernel) {
    QsVersion f;
    ASSERT_TRUE(device->getFirmwareVersion(f, false));
    // The product's reply: build 3, major 1, minor 12.
    EXPECT_EQ(f.mMajor, 1u);
    // The minor number is split into its decimal digits, so 12 becomes minor 1 and stage 2. The
    // build is kept apart and does not appear in the text.
    EXPECT_EQ(f.mMinor, 1u);
    EXPECT_EQ(f.mStage, 2u);
    EXPECT_EQ(f.mBuild, 3u);
    EXPECT_EQ(f.mRaw, 3);
    EXPECT_STREQ(f.mText, "1.1.2");
    EXPECT_TRUE(outputLines().empty()) << "the kernel's word needs no vendor request";
}

// The kernel extension could not read the version when it started, so the
// client asks the device itself.
class FirmwareFromDevice : public DriverAPIFixture {
  protected:
    void SetUp() override {
        DriverAPIFixture::SetUp();
        // A fatal failure in the base's SetUp returns only from that function, so it has to be
        // checked for here before the station is used.
        if (HasFatalFailure()) return;
        sim::OrvexOptions o;
        o.firmwareBuild = 0x61;
        o.firmwareMajor = 1;
        o.firmwareMinor = 23;
        auto orvex = std::make_shared<sim::OrvexDevice>(o);
        // One failing reply is scripted, and it must be in place before the plug because the
        // extension reads the version as it starts. That read uses it up, so the client's later
        // request gets the real answer.
        orvex->scriptRequest(sim::RequestMatch(0xC0, 0x56),
                             {sim::ScriptedReply::error(sim::usb::Status::DeviceError)});
        ASSERT_GE(station->plug(orvex), 0);
        init();
        ASSERT_EQ(events.size(), 1u);
        device = events[0].device;
        ASSERT_TRUE(device->open(false));
    }
    USBDevice* device = nullptr;
};

// Confirms the precondition first: control 23 succeeds but gives a word of 0. Only then is the
// version asked for, and the reply is split as usual, minor 23 into 2 and 3.
TEST_F(FirmwareFromDevice, AWordOf0IsReadFromTheDeviceWithVendorRequest0x56) {
    QS_Dispatch block = sim::orvexControl(23);
    ASSERT_TRUE(device->dispatch(block, true));
    ASSERT_EQ(sim::controlWord(block), 0u) << "the kernel has no firmware word";
    // Dropped so that the single request expected below is the one getFirmwareVersion makes.
    station->device(0)->clearRequests();
    QsVersion f;
    ASSERT_TRUE(device->getFirmwareVersion(f, false));
    EXPECT_EQ(f.mMajor, 1u);
    EXPECT_EQ(f.mMinor, 2u);
    EXPECT_EQ(f.mStage, 3u);
    EXPECT_EQ(f.mBuild, 0x61u);
    EXPECT_EQ(f.mRaw, 0x61);
    EXPECT_STREQ(f.mText, "1.2.3");
    // The line prints the four bytes in hex: major 01, minor 02, stage 03, build 61.
    EXPECT_EQ(outputLines(), (std::vector<std::string>{"fwupdater 01020361"}));
    const auto heard = station->device(0)->requests();
    ASSERT_EQ(heard.size(), 1u) << sim::describeRequests(heard);
    // Device to host, vendor type, addressed to the device.
    EXPECT_EQ(heard[0].setup.bmRequestType, 0xC0);
    EXPECT_EQ(heard[0].setup.bRequest, 0x56);
    EXPECT_EQ(heard[0].setup.wLength, 3);
}

// The kernel has a firmware word here, and the flag makes the client pass it by. The printed line
// is the evidence, since the unforced read prints nothing.
TEST_F(OpenDeviceFixture, ForcedFirmwareReadAsksTheDevice) {
    QsVersion f;
    ASSERT_TRUE(device->getFirmwareVersion(f, true));
    EXPECT_STREQ(f.mText, "1.1.2");
    EXPECT_EQ(outputLines(), (std::vector<std::string>{"fwupdater 01010203"}));
}

// The limit is 128 bytes, tested on both sides: 129 is refused and 128 goes through whole. 257 is
// tried as well because a length cut to eight bits would become 1 and pass the limit.
TEST_F(OpenDeviceFixture, RequestRefusesMoreThanTheNewLayoutsDataAreaAndSendsNothing) {
    std::vector<uint8_t> data(256);
    // Rising values, so a shifted or shortened copy would not compare equal.
    std::iota(data.begin(), data.end(), uint8_t(0));
    sim::recordConnectionCalls(true);
    station->device(number)->clearRequests();
    EXPECT_FALSE(device->request(USBDevice::EDIR_Out, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x52, 0,
                                 0, data.data(), 129, true));
    EXPECT_FALSE(device->request(USBDevice::EDIR_Out, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x52, 0,
                                 0, data.data(), 257, true));
    EXPECT_TRUE(sim::connectionCalls().empty());
    EXPECT_TRUE(station->device(number)->requests().empty());

    ASSERT_TRUE(device->request(USBDevice::EDIR_Out, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x52,
                                0x1234, 0x0002, data.data(), 128, true));
    const auto heard = station->device(number)->requests();
    ASSERT_EQ(heard.size(), 1u) << sim::describeRequests(heard);
    EXPECT_EQ(heard[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(heard[0].setup.wValue, 0x1234);
    EXPECT_EQ(heard[0].setup.wIndex, 0x0002);
    EXPECT_EQ(heard[0].data, std::vector<uint8_t>(data.begin(), data.begin() + 128));
    // The simulated device counts any vendor request 0x52 as a replug, even this one that carries
    // data.
    EXPECT_EQ(station->device(number)->state().replugRequests, 1u);
}

// Without the new-layout flag, major version 1 selects the old record, whose data area holds 232
// bytes. 233 is refused before a block is sent.
TEST_F(OpenDeviceFixture, TheOldLayoutForDriversOfMajorVersion1) {
    Inspect::pretendMajor(device, 1);
    uint8_t data[232];
    std::memset(data, 0xC3, sizeof data);
    sim::recordConnectionCalls(true);
    EXPECT_FALSE(device->request(USBDevice::EDIR_Out, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x52, 0,
                                 0, data, 233, false));
    EXPECT_TRUE(sentBlocks().empty());
    // The answer is not checked, because the test is about the block as it was sent.
    device->request(USBDevice::EDIR_In, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x56, 0x1234, 0x5678,
                    data, 232, false);
    auto blocks = sentBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    // Direction, type and recipient are separate words here, where a USB setup packet would join
    // them into the single byte 0xC0. The record is copied out because the payload is plain bytes.
    QSAPI_DeviceRequestV1 r;
    std::memcpy(&r, blocks[0].payload, sizeof r);
    EXPECT_EQ(blocks[0].code, 34u);
    EXPECT_EQ(r.direction, 0x80u);
    EXPECT_EQ(r.type, 0x40u);
    EXPECT_EQ(r.recipient, 0u);
    EXPECT_EQ(r.bRequest, 0x56);
    EXPECT_EQ(r.wValue, 0x1234);
    EXPECT_EQ(r.wIndex, 0x5678);
    EXPECT_EQ(r.length, 232u);
    // The caller's buffer goes along even though this is an input request. The first and last
    // bytes show that all 232 were copied.
    EXPECT_EQ(r.data[0], 0xC3);
    EXPECT_EQ(r.data[231], 0xC3);

    // With the new-layout flag a driver of major 1 reads the other layout too.
    sim::clearConnectionCalls();
    uint8_t version[3] = {};
    ASSERT_TRUE(device->request(USBDevice::EDIR_In, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x56, 0,
                                0, version, sizeof version, true));
    EXPECT_EQ(version[0], 3) << "the build byte came back";
}

// The device has three version bytes to give, but the caller asks for two. The third byte of the
// buffer must keep its 0xEE, which shows that the requested length limits the copy.
TEST_F(OpenDeviceFixture, AnInputRequestCopiesNoMoreThanTheReplyAndTheBuffer) {
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_TRUE(device->request(USBDevice::EDIR_In, USBDevice::EDRQ_Vendor, USBDevice::EDRQ_Device, 0x56, 0,
                                0, buffer, 2, true));
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(buffer[1], 1);
    EXPECT_EQ(buffer[2], 0xEE) << "past the length";
}

// The request has no data stage, so its whole content is in the setup packet.
TEST_F(OpenDeviceFixture, ReplugIsAVendorOutRequest0x52) {
    station->device(number)->clearRequests();
    ASSERT_TRUE(device->replugDevice(true));
    const auto heard = station->device(number)->requests();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(heard[0].setup.bRequest, 0x52);
    EXPECT_EQ(heard[0].setup.wLength, 0);
}

// The control port runs while the device streams: a configuration, then
// the stream started as stream control starts it.
class ControlPort : public OpenDeviceFixture {
  protected:
    // The order matters: the audio client connects, then sets the configuration, and only then is
    // the stream started. Without a running stream the control port refuses bytes.
    void SetUp() override {
        OpenDeviceFixture::SetUp();
        if (HasFatalFailure()) return;
        // A second client beside the panel's own connection, since the configuration is sent as
        // the audio server would send it.
        audio = sim::OrvexConnection::open(device->getDeviceInstance(), sim::kOrvexAudioServerClient);
        ASSERT_NE(audio, nullptr);
        ASSERT_EQ(audio->call(0, {}, nullptr, 0), kIOReturnSuccess);
        OSXDispatch configure = sim::orvexRequest(6);
        const QsChannelSettings settings{44100, 2, 24, 2, 24, 0};
        std::memcpy(configure.payload, &settings, sizeof settings);
        ASSERT_EQ(audio->request(configure), kIOReturnSuccess);
        kernel()->onStreamingStarted();
        run(0.01);
    }
    // Undoes SetUp in reverse: the stream stops and gets a little time to finish, then the audio
    // client goes, and the base comes last because it counts what is left behind. It runs even
    // after a failed SetUp, so the device and the connection may both be missing.
    void TearDown() override {
        if (kernel() && kernel()->mWQ.isRunning()) kernel()->onStreamingStopped();
        run(0.01);
        if (audio) audio->call(1, {}, nullptr, 0);
        audio.reset();
        OpenDeviceFixture::TearDown();
    }
    // Looked up afresh on each call, and null while the station has no service for this number.
    KVDevice* kernel() { return station->service(number) ? station->service(number)->m_pDevice : nullptr; }
    std::unique_ptr<sim::OrvexConnection> audio;
};

// The first payload byte holds the count, so a block carries at most 255 bytes, and 600 splits
// into 255, 255 and 90.
TEST_F(ControlPort, SixHundredBytesGoInRequestsOf255And255And90) {
    std::vector<uint8_t> bytes(600);
    // Multiplying by 7 runs through all 256 byte values before repeating, so neighbouring blocks
    // start differently (1, then 250) and a swapped or repeated block would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);
    sim::recordConnectionCalls(true);
    ASSERT_TRUE(device->sendCPortBytes(uint32_t(bytes.size()), bytes.data()));
    const auto blocks = sentBlocks();
    ASSERT_EQ(blocks.size(), 3u);
    const size_t counts[] = {255, 255, 90};
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i].code, 36u);
        EXPECT_EQ(blocks[i].payload[0], counts[i]);
        EXPECT_EQ(std::vector<uint8_t>(blocks[i].payload + 1, blocks[i].payload + 1 + counts[i]),
                  std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + counts[i])));
        at += counts[i];
    }
    // The blocks have been sent by now, and this gives the simulated device time to receive the
    // bytes.
    run(2);
    const std::vector<uint8_t> heard = station->device(number)->midi().controlPortBytes();
    EXPECT_EQ(heard, bytes) << "the device's control port got every byte in order";
    EXPECT_TRUE(device->sendCPortBytes(0, bytes.data())) << "nothing to send";
    // Missing data counts as nothing to send, even with a length of 5, and is a success.
    EXPECT_TRUE(device->sendCPortBytes(5, nullptr));
    EXPECT_TRUE(USBDevice::sendCPortBytesStatic(device, bytes.data(), 1));
}

// 300 bytes would need two requests, 255 and 45. Only one block is seen, so the rest is not tried
// once the first has failed.
TEST_F(OpenDeviceFixture, AFailedControlPortRequestEndsTheSending) {
    // No stream runs: the transport refuses the bytes.
    std::vector<uint8_t> bytes(300, 1);
    sim::recordConnectionCalls(true);
    EXPECT_FALSE(device->sendCPortBytes(uint32_t(bytes.size()), bytes.data()));
    EXPECT_EQ(sentBlocks().size(), 1u);
}

}  // namespace
