// The control plane of the simulated Orvex, driven over the simulated bus as a
// driver would drive it: every request the driver sends, the state it leaves,
// the request log, and the failure scripts.
#include <functional>

#include "BusRig.h"

namespace simtest {
namespace {

// The table compares whole replies, so the expected bytes include the descriptor's two-byte
// header. For "Orvex" the length byte is 2 + 5 * 2 = 12, the 12 that StringCutToLength sees at the
// front of its four bytes.
std::vector<uint8_t> utf16(const std::string& s) {
    return stringDescriptor(s);
}

// One request and what must come of it. The setup fields run bmRequestType, bRequest, wValue,
// wIndex, wLength, so {0x80, 6, 0x0302, 0x0409, 4} asks for at most four bytes of string 2.
struct RequestCase {
    const char* name;
    bool configured;  // sent after SET_CONFIGURATION 1 (alternates 0)
    SetupPacket setup;
    // For an OUT request this must hold exactly wLength bytes: the test fits the sent buffer to
    // wLength, then compares the logged data with this vector as it stands.
    std::vector<uint8_t> out;
    Status status;
    std::vector<uint8_t> reply;  // IN: the exact answer
    // May be left empty. It also runs after a request that stalled, which is how a case shows that
    // a refused request changed nothing.
    std::function<void(const OrvexState&)> check;
};

// clang-format off
const std::vector<RequestCase>& requestCases() {
    // Built once and shared by both speeds. The order of the cases carries no meaning, since each
    // one runs on a device of its own.
    static const std::vector<RequestCase> cases = {
        {"DeviceDescriptor", false, {0x80, 6, 0x0100, 0, 18}, {}, Status::Ok,
         {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x39, 0x6B, 0x26, 0x00, 0x00, 0x01, 1, 2, 3, 1}, {}},
        {"DeviceDescriptorFirst8", false, {0x80, 6, 0x0100, 0, 8}, {}, Status::Ok,
         {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64}, {}},
        {"SecondConfigurationStalls", false, {0x80, 6, 0x0201, 0, 9}, {}, Status::Stall, {}, {}},
        {"Languages", false, {0x80, 6, 0x0300, 0x0409, 255}, {}, Status::Ok, {4, 3, 0x09, 0x04}, {}},
        {"Manufacturer", false, {0x80, 6, 0x0301, 0x0409, 255}, {}, Status::Ok, utf16("Tembra"), {}},
        {"Product", false, {0x80, 6, 0x0302, 0x0409, 255}, {}, Status::Ok, utf16("Orvex"), {}},
        {"Serial", false, {0x80, 6, 0x0303, 0x0409, 255}, {}, Status::Ok, utf16("OX26-100417"), {}},
        {"StringCutToLength", false, {0x80, 6, 0x0302, 0x0409, 4}, {}, Status::Ok, {12, 3, 'O', 0}, {}},
        {"UnknownStringStalls", false, {0x80, 6, 0x0304, 0x0409, 255}, {}, Status::Stall, {}, {}},
        {"DeviceQualifierStalls", false, {0x80, 6, 0x0600, 0, 10}, {}, Status::Stall, {}, {}},
        {"SetConfiguration", false, {0x00, 9, 1, 0, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) {
             EXPECT_EQ(s.configuration, 1);
             // Choosing a configuration puts both interfaces at alternate 0; the later cases that
             // expect alternate 1 rely on this starting point.
             EXPECT_EQ(s.alternates, (std::map<uint8_t, uint8_t>{{0, 0}, {1, 0}}));
         }},
        {"UnknownConfigurationStalls", false, {0x00, 9, 2, 0, 0}, {}, Status::Stall, {},
         [](const OrvexState& s) { EXPECT_EQ(s.configuration, 0); }},
        {"GetConfiguration", true, {0x80, 8, 0, 0, 1}, {}, Status::Ok, {1}, {}},
        {"SetInterfaceUnconfiguredStalls", false, {0x01, 11, 1, 0, 0}, {}, Status::Stall, {}, {}},
        {"SetInterface0Alt1", true, {0x01, 11, 1, 0, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) { EXPECT_EQ(s.alternates.at(0), 1); }},
        {"SetInterface1Alt1", true, {0x01, 11, 1, 1, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) { EXPECT_EQ(s.alternates.at(1), 1); }},
        {"UnknownAlternateStalls", true, {0x01, 11, 2, 1, 0}, {}, Status::Stall, {},
         [](const OrvexState& s) { EXPECT_EQ(s.alternates.at(1), 0); }},
        {"UnknownInterfaceStalls", true, {0x01, 11, 0, 2, 0}, {}, Status::Stall, {}, {}},
        {"SetInterfaceToTheDeviceIsTakenWhenLenient", true, {0x00, 11, 1, 1, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) { EXPECT_EQ(s.alternates.at(1), 1); }},
        {"ClearHaltOfAnEndpoint", true, {0x02, 1, 0, 0x0001, 0}, {}, Status::Ok, {}, {}},
        {"ClearHaltOfEndpointZero", false, {0x02, 1, 0, 0x0000, 0}, {}, Status::Ok, {}, {}},
        {"ClearHaltOfAnUnknownEndpointStalls", true, {0x02, 1, 0, 0x0086, 0}, {}, Status::Stall, {}, {}},
        {"ClearOtherFeatureStalls", true, {0x00, 1, 1, 0, 0}, {}, Status::Stall, {}, {}},
        {"SetFeatureStalls", true, {0x02, 3, 0, 0x0001, 0}, {}, Status::Stall, {}, {}},
        {"GetStatusStalls", true, {0x80, 0, 0, 0, 2}, {}, Status::Stall, {}, {}},
        {"SetCur44100", true, {0x22, 0x01, 0x0100, 0x0001, 3}, {0x44, 0xAC, 0x00}, Status::Ok, {},
         [](const OrvexState& s) {
             // The rate travels as three bytes, lowest first: 0x44, 0xAC, 0x00 is 0x00AC44 =
             // 44100. An accepted rate shows up both under its endpoint and as the clock rate.
             EXPECT_EQ(s.rates.at(0x01), 44100u);
             EXPECT_EQ(s.clockRate, 44100u);
         }},
        {"SetCur48000Stalls", true, {0x22, 0x01, 0x0100, 0x0001, 3}, {0x80, 0xBB, 0x00}, Status::Stall, {},
         [](const OrvexState& s) { EXPECT_EQ(s.rates.at(0x01), 44100u); }},
        {"SetCurUnknownEndpointStalls", true, {0x22, 0x01, 0x0100, 0x0086, 3}, {0x44, 0xAC, 0x00},
         Status::Stall, {}, {}},
        {"SetCurUnconfiguredStalls", false, {0x22, 0x01, 0x0100, 0x0001, 3}, {0x44, 0xAC, 0x00}, Status::Stall,
         {}, {}},
        {"GetCurOfAnEndpoint", true, {0xA2, 0x81, 0x0100, 0x0084, 3}, {}, Status::Ok, {0x44, 0xAC, 0x00}, {}},
        {"GetCurAtIndex0", true, {0xA2, 0x81, 0x0100, 0x0000, 3}, {}, Status::Ok, {0x44, 0xAC, 0x00}, {}},
        {"GetCurOtherControlStalls", true, {0xA2, 0x81, 0x0200, 0x0084, 3}, {}, Status::Stall, {}, {}},
        {"FirmwareVersion8", false, {0xC0, 0x56, 0, 0, 8}, {}, Status::Ok, {3, 1, 12, 1, 1, 0, 0, 0}, {}},
        {"FirmwareVersion5", false, {0xC0, 0x56, 0, 0, 5}, {}, Status::Ok, {3, 1, 12, 1, 1}, {}},
        {"FirmwareVersionOutStalls", false, {0x40, 0x56, 0, 0, 0}, {}, Status::Stall, {}, {}},
        {"ReadInputSelect", false, {0xC0, 0x49, 0, 0, 1}, {}, Status::Ok, {0x02}, {}},
        {"ReadMixerRegister", false, {0xC0, 0x49, 0, 1, 1}, {}, Status::Ok, {0x00}, {}},
        {"ReadRegister2Stalls", false, {0xC0, 0x49, 0, 2, 1}, {}, Status::Stall, {}, {}},
        {"WriteInputSelectSignExtended", false, {0x40, 0x49, 0xFF86, 0, 0}, {}, Status::Ok, {},
         // bit 2 (digital lock) is the device's own and stays clear
         [](const OrvexState& s) { EXPECT_EQ(s.inputSelect, 0x82); }},
        {"WriteMixerRegisterStalls", false, {0x40, 0x49, 0x10, 1, 0}, {}, Status::Stall, {}, {}},
        {"MixerValues", true, {0x40, 0x54, 3, 0x000F, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) {
             // The pair holds wValue first and wIndex second.
             EXPECT_EQ(s.mixerValues, (std::vector<std::pair<uint16_t, uint16_t>>{{3, 0x000F}}));
         }},
        {"CodecWriteCodec0", true, {0x40, 0x41, 5 * 512 + 0x1A5, 0x0102, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) {
             // wValue packs the register above a nine-bit value: 5 * 512 + 0x1A5 is 0x0BA5, which
             // splits into register 5 and value 0x1A5.
             EXPECT_EQ(s.codecRegisters.at(0).at(5), 0x1A5);
             EXPECT_EQ(s.codecWrites.size(), 1u);
         }},
        {"CodecWriteOtherCodec", true, {0x40, 0x41, 7 * 512 + 0x003, 0x0106, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) {
             // wIndex picks the codec: 0x0106 lands in codec 1, while 0x0102 in the case before
             // lands in codec 0.
             EXPECT_EQ(s.codecRegisters.at(1).at(7), 0x003);
             // A codec has an entry only once it has been written, so a missing key 0 proves the
             // write did not reach the other codec as well.
             EXPECT_FALSE(s.codecRegisters.count(0));
         }},
        {"TransmitterWriteStalls", true, {0x40, 0x41, 0x0D41, 0x0101, 0}, {}, Status::Stall, {}, {}},
        {"TransmitterReadStalls", true, {0xC0, 0x41, 0x0D00, 0x0101, 5}, {}, Status::Stall, {}, {}},
        {"DeepSleep", true, {0x40, 0x44, 0, 0, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) { EXPECT_EQ(s.deepSleepRequests, 1u); }},
        {"Replug", true, {0x40, 0x52, 0, 0, 0}, {}, Status::Ok, {},
         [](const OrvexState& s) { EXPECT_EQ(s.replugRequests, 1u); }},
        {"UnknownVendorRequestStalls", false, {0x40, 0x57, 0, 0, 0}, {}, Status::Stall, {}, {}},
        {"VendorRequestToAnInterfaceStalls", true, {0x41, 0x44, 0, 0, 0}, {}, Status::Stall, {}, {}},
        {"ReverbBufferStalls", true, {0x40, 0x42, 0, 0, 4}, {1, 2, 3, 4}, Status::Stall, {}, {}},
    };
    return cases;
}
// clang-format on

class OrvexRequests : public ::testing::TestWithParam<Speed> {};

// Runs the table at one speed. Each case gets a fresh rig, is configured if it asks for it, sends
// its one request, and is then checked three ways: the result the host saw, the device state, and
// the device's log.
TEST_P(OrvexRequests, EveryRequestOfTheTable) {
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.speed = GetParam();
        // A new device for each case, so alternates, rates, registers and attempt counts left by
        // one case cannot reach the next.
        Rig rig(o);
        if (c.configured) {
            // A failed ASSERT leaves the whole test body, so the cases after this one do not run
            // either.
            ASSERT_EQ(rig.request({0x00, kSetConfiguration, 1, 0, 0}).status, Status::Ok);
        }
        // Drops the SET_CONFIGURATION sent above; otherwise the configured cases would find two
        // log entries where one is expected.
        rig.device->clearRequests();
        // IN buffers start as 0xEE so that a byte the device left unwritten shows up. Zeros would
        // hide it, for instance in the last three bytes of the firmware version.
        std::vector<uint8_t> data = c.setup.isIn() ? std::vector<uint8_t>(c.setup.wLength, 0xEE) : c.out;
        // The host is told wLength in the setup packet, so the buffer must really be that long
        // whatever the case supplies.
        data.resize(c.setup.wLength);
        // data() of an empty vector need not be null, so a request without a data stage passes
        // null explicitly.
        TransferResult r = rig.request(c.setup, data.empty() ? nullptr : data.data());
        EXPECT_EQ(r.status, c.status) << statusName(r.status);
        if (c.setup.isIn() && c.status == Status::Ok) {
            // The answer may be shorter than wLength: "Tembra" is asked for with 255 and comes
            // back as 2 + 6 * 2 = 14 bytes.
            EXPECT_EQ(r.actual, c.reply.size());
            // Cuts off the 0xEE filling behind the answer, so the comparison below covers only the
            // bytes that arrived.
            data.resize(r.actual);
            EXPECT_EQ(data, c.reply) << hexBytes(data.data(), data.size());
        }
        if (c.check) c.check(rig.device->state());
        // The device logged exactly this request, with what went over the wire.
        auto log = rig.device->requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup, c.setup);
        EXPECT_EQ(log[0].status, c.status);
        EXPECT_EQ(log[0].attempt, 1u);
        if (!c.setup.isIn()) {
            // Holds for stalled requests too: SetCur48000Stalls must still find its 0x80, 0xBB,
            // 0x00 in the log.
            EXPECT_EQ(log[0].data, c.out);
        }
    }
}

// Reads the descriptor twice, first the nine-byte header and then the whole, and checks that the
// length announced in the header is the length delivered.
TEST_P(OrvexRequests, ConfigurationDescriptorOfTheSpeed) {
    RigOptions o;
    o.speed = GetParam();
    Rig rig(o);
    // Both totals fit in one byte, which is why the header expected below has a plain 0 as the
    // high byte of its length.
    const uint16_t total = GetParam() == Speed::High ? 80 : 73;
    std::vector<uint8_t> head(9);
    ASSERT_EQ(rig.request({0x80, 6, 0x0200, 0, 9}, head.data()).status, Status::Ok);
    EXPECT_EQ(head, (std::vector<uint8_t>{9, 2, uint8_t(total), 0, 2, 1, 0, 0x80, 250}));
    // Asked for 4096 bytes, as a driver does, the device sends what it has.
    std::vector<uint8_t> all(4096);
    TransferResult r = rig.request({0x80, 6, 0x0200, 0, 4096}, all.data());
    ASSERT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.actual, total);
}

// The counterpart of SetInterfaceToTheDeviceIsTakenWhenLenient: with the strict option, the same
// recipient in bmRequestType (0x00 instead of 0x01) is refused.
TEST_P(OrvexRequests, StrictDeviceStallsSetInterfaceToTheDevice) {
    RigOptions o;
    o.speed = GetParam();
    o.device.strictSetInterface = true;
    Rig rig(o);
    // configure() does more than SET_CONFIGURATION, which leaves interface 1 at alternate 0. Here
    // it ends at alternate 1, so asking for alternate 0 below would be visible if it took effect.
    rig.configure();
    EXPECT_EQ(rig.request({0x00, 11, 0, 1, 0}).status, Status::Stall);
    EXPECT_EQ(rig.device->state().alternates.at(1), 1);
    // The log was not cleared after configure(), so only its last entry is looked at.
    EXPECT_EQ(rig.device->requests().back().setup, (SetupPacket{0x00, 11, 0, 1, 0}));
}

TEST_P(OrvexRequests, RatesATestAllowsAreTaken) {
    RigOptions o;
    o.speed = GetParam();
    Rig rig(o);
    rig.configure();
    // Without this the device stalls 48000, as SetCur48000Stalls shows.
    rig.device->allowRate(48000);
    // 48000 is 0x00BB80, sent lowest byte first.
    uint8_t rate[3] = {0x80, 0xBB, 0x00};
    ASSERT_EQ(rig.request({0x22, 0x01, 0x0100, 0x0084, 3}, rate).status, Status::Ok);
    uint8_t back[3] = {};
    ASSERT_EQ(rig.request({0xA2, 0x81, 0x0100, 0x0084, 3}, back).status, Status::Ok);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{0x80, 0xBB, 0x00}));
    // Index 0 names no streaming endpoint. It is expected to follow the rate just set on 0x84,
    // although endpoint 0x01 stays at 44100.
    ASSERT_EQ(rig.request({0xA2, 0x81, 0x0100, 0x0000, 3}, back).status, Status::Ok);
    EXPECT_EQ(back[1], 0xBB);
    EXPECT_EQ(rig.device->state().rates.at(0x01), 44100u);  // each endpoint has its own
}

INSTANTIATE_TEST_SUITE_P(Speeds, OrvexRequests, ::testing::Values(Speed::High, Speed::Full), speedLabel);

// ---- failure scripts, retries, time-outs ----

class OrvexScripts : public ::testing::Test {
  protected:
    Rig rig;
    // Suits the scripts because the device answers it without being configured and the full reply
    // has a known length of 8 bytes, the size of the buffer below.
    const SetupPacket version{0xC0, 0x56, 0, 0, 8};
    uint8_t buffer[8] = {};
};

TEST_F(OrvexScripts, StallsThenSuccessCountAttempts) {
    // The match gives only bmRequestType and bRequest, so any value and index fit. Each matching
    // request uses up one reply; after two the device answers by itself.
    rig.device->scriptRequest({0xC0, 0x56}, repeat(ScriptedReply::stall(), 2));
    std::vector<Status> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(rig.request(version, buffer).status);
    EXPECT_EQ(seen, (std::vector<Status>{Status::Stall, Status::Stall, Status::Ok}));
    // A request after a success is a first attempt again.
    rig.request(version, buffer);
    auto log = rig.device->requests();
    ASSERT_EQ(log.size(), 4u) << describeRequests(log);
    std::vector<unsigned> attempts;
    std::vector<bool> scripted;
    for (auto& r : log) {
        attempts.push_back(r.attempt);
        scripted.push_back(r.scripted);
    }
    // The count grows while the same request keeps failing. The third attempt succeeds, so the
    // fourth request starts again at 1.
    EXPECT_EQ(attempts, (std::vector<unsigned>{1, 2, 3, 1}));
    EXPECT_EQ(scripted, (std::vector<bool>{true, true, false, false}));
}

// A scripted reply takes the place of the device's own handling: the failed SET_CONFIGURATION
// leaves configuration 0, and the repeat, with the script used up, sets 1.
TEST_F(OrvexScripts, ScriptedFailureLeavesTheStateAlone) {
    rig.device->scriptRequest({0x00, 9}, {ScriptedReply::error(Status::DeviceError)});
    EXPECT_EQ(rig.request({0x00, 9, 1, 0, 0}).status, Status::DeviceError);
    EXPECT_EQ(rig.device->state().configuration, 0);
    EXPECT_EQ(rig.request({0x00, 9, 1, 0, 0}).status, Status::Ok);
    EXPECT_EQ(rig.device->state().configuration, 1);
}

TEST_F(OrvexScripts, MatchOnValueAndIndex) {
    rig.configure();
    // Limits the script to alternate 1 of interface 1. The request to interface 0 goes first to
    // show that it neither gets the stall nor uses it up.
    rig.device->scriptRequest({0x01, 11, uint16_t(1), uint16_t(1)}, {ScriptedReply::stall()});
    EXPECT_EQ(rig.request({0x01, 11, 1, 0, 0}).status, Status::Ok);  // interface 0: not matched
    EXPECT_EQ(rig.request({0x01, 11, 1, 1, 0}).status, Status::Stall);
    EXPECT_EQ(rig.request({0x01, 11, 1, 1, 0}).status, Status::Ok);  // script used up
}

// One scripted reply with the host's two time-outs and the result expected from them.
struct TimingCase {
    const char* name;
    ScriptedReply reply;
    // A noDataMs of 0 switches that time-out off, which leaves completionMs to end the transfer:
    // with 0 and 500 the wait is 500 ms, with 100 and 500 it is 100 ms.
    uint32_t noDataMs, completionMs;
    Status status;
    uint32_t actual;
    // The upper bound is one millisecond above the lower, leaving room for the frame in which the
    // transfer ends.
    uint64_t minMs, maxMs;  // how long the host waited
};

TEST_F(OrvexScripts, TimeOutsShortAndLateReplies) {
    const TimingCase cases[] = {
        {"AnsweredInTheNextFrame", ScriptedReply::normal(), 100, 500, Status::Ok, 8, 0, 1},
        {"NoAnswerEndsAtTheNoDataTimeOut", ScriptedReply::timeout(), 100, 500, Status::Timeout, 0, 100, 101},
        {"NoAnswerEndsAtTheCompletionTimeOut", ScriptedReply::timeout(), 0, 500, Status::Timeout, 0, 500,
         501},
        {"ShortReply", ScriptedReply::shortReply(5), 100, 500, Status::Ok, 5, 0, 1},
        {"LateReply", ScriptedReply::late(30), 100, 500, Status::Ok, 8, 30, 31},
        {"TooLateReply", ScriptedReply::late(200), 100, 500, Status::Timeout, 0, 100, 101},
        {"DeviceError", ScriptedReply::error(Status::DeviceError), 100, 500, Status::DeviceError, 0, 0, 1},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply for one request, so no script is left over for the next case.
        rig.device->scriptRequest({0xC0, 0x56}, {c.reply});
        uint64_t t0 = Clock::now();
        TransferResult r = rig.request(version, buffer, c.noDataMs, c.completionMs);
        uint64_t waited = Clock::now() - t0;
        EXPECT_EQ(r.status, c.status) << statusName(r.status);
        EXPECT_EQ(r.actual, c.actual);
        // The lower bound catches a transfer that ends early, the upper one a host that waits for
        // the device: a reply due after 200 ms must still end at the 100 ms time-out, with no
        // bytes.
        EXPECT_GE(waited, c.minMs * kNsPerMs);
        EXPECT_LE(waited, c.maxMs * kNsPerMs);
        rig.frames(1);
    }
}

// Control transfers on one pipe run one at a time, so the second request can start only when the
// first has timed out.
TEST_F(OrvexScripts, RequestsQueueBehindOneThatHangs) {
    rig.device->scriptRequest({0xC0, 0x56}, {ScriptedReply::timeout()});
    Recorder rec;
    ControlTransfer hang;
    hang.setup = version;
    hang.data = buffer;
    hang.completionTimeoutMs = 50;
    // Ok here means only that the transfer was accepted. Its outcome reaches the recorder later,
    // while the request below is waiting.
    ASSERT_EQ(rig.bus->submitControl(rig.pipe0, hang, rec.data(1)), Status::Ok);
    uint8_t reg = 0;
    uint64_t t0 = Clock::now();
    TransferResult r = rig.request({0xC0, 0x49, 0, 0, 1}, &reg);
    EXPECT_EQ(r.status, Status::Ok);
    // The register read itself is answered at once; the 50 ms are the time-out of the transfer
    // ahead of it.
    EXPECT_GE(Clock::now() - t0, 50 * kNsPerMs);
    Clock::settle();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec.events()[0].status, Status::Timeout);
}

TEST_F(OrvexScripts, HostStackRequestsAreNotScripted) {
    // Uses a bus of its own instead of the fixture's rig: the script has to be in place before the
    // device is attached, or enumeration would be over before it could matter.
    HostController bus;
    auto device = std::make_shared<OrvexDevice>();
    device->scriptRequest({0x80, 6}, {ScriptedReply::stall()});
    DeviceId id = bus.attach(device, {2});
    ASSERT_NE(id, kNoDeviceId);
    // Enumeration went by, logged as the host stack's; the script waits for a client.
    auto all = device->requests(false);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().setup.bRequest, kSetAddress);
    EXPECT_EQ(all.front().origin, Origin::Host);
    EXPECT_TRUE(device->requests().empty());
    uint8_t d[18];
    ControlTransfer t;
    t.setup = {0x80, 6, 0x0100, 0, 18};
    t.data = d;
    // The same kind of request that enumeration made, now from a client. The stall proves the
    // script was still unused.
    EXPECT_EQ(bus.control(bus.pipeZero(id), t).status, Status::Stall);
}

TEST_F(OrvexScripts, ResetsAndReEnumerationAreCounted) {
    rig.configure();
    // A copy taken before the reset, so the address can be compared afterwards.
    OrvexState before = rig.device->state();
    EXPECT_EQ(before.resets, 0u);
    EXPECT_EQ(before.enumerations, 1u);
    EXPECT_EQ(before.connects, 1u);
    ASSERT_EQ(rig.bus->resetDevice(rig.id), Status::Ok);
    OrvexState after = rig.device->state();
    EXPECT_EQ(after.resets, 1u);
    // A reset enumerates the device again but does not count as a new connection; only the detach
    // and attach below raise connects to 2.
    EXPECT_EQ(after.enumerations, 2u);
    EXPECT_EQ(after.configuration, 0);  // configuration is the host's to set again
    EXPECT_EQ(after.address, before.address);
    EXPECT_EQ(rig.request({0x00, 9, 1, 0, 0}).status, Status::Ok);
    // Re-enumeration: off the bus and on again.
    rig.bus->detach(rig.id);
    EXPECT_FALSE(rig.device->state().connected);
    // The rig still holds the device, so the same object, with its counters, goes back on the bus.
    DeviceId again = rig.bus->attach(rig.device, {1});
    ASSERT_NE(again, kNoDeviceId);
    EXPECT_EQ(rig.device->state().connects, 2u);
    EXPECT_EQ(rig.device->state().configuration, 0);
}

}  // namespace
}  // namespace simtest
