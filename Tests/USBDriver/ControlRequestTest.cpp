// The control requests as user space sends them: the control panel through
// its control connection, the CoreAudio plug-ins through audio request 35.
#include <gtest/gtest.h>

#include <DriverData.h>
#include <KVClientID.h>
#include <cstring>

#include "ControlsFixture.h"
#include "StateChanges.h"

namespace {

using sim::OrvexConnection;

// A block whose payload a code must not touch beyond what it names.
QS_Dispatch patterned(uint32_t code) {
    QS_Dispatch block;
    block.code = code;
    for (size_t i = 0; i < sizeof block.payload; ++i) block.payload[i] = uint8_t(0xA0 + i);
    return block;
}

uint16_t word16(const QS_Dispatch& block, size_t offset) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&block) + offset, sizeof v);
    return v;
}

QS_Dispatch codecBlock(uint32_t code, uint16_t codec, uint16_t reg, uint16_t value = 0) {
    QS_Dispatch block = sim::orvexControl(code);
    std::memcpy(block.payload, &codec, 2);
    std::memcpy(block.payload + 2, &reg, 2);
    std::memcpy(block.payload + 4, &value, 2);
    return block;
}

// A setter that talks to the device tried to suspend the stream (none runs
// in these tests) and resumed nothing.
void expectSuspendTriedOnly() {
    EXPECT_TRUE(sim::KernelLog::contains("suspendStreaming: Streaming not started"));
    EXPECT_FALSE(sim::KernelLog::contains("KVDevice::resumeStreaming"));
}

class ControlRequests : public ControlsFixture {};

// Each entry point refuses the codes it does not serve and leaves the block as it came.
TEST_F(ControlRequests, CodesAnEntryPointDoesNotServeAreRefusedUntouched) {
    auto hal = open(sim::kOrvexAudioClient), as = open(sim::kOrvexAudioServerClient);
    const uint32_t controlRefuses[] = {29, 30, 31, 32, 43, 44, 46, 47, 50, 51, 255, 0xFFFFFFFF};
    const uint32_t streamingRefuses[] = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 25,
                                         26, 27, 28, 33, 34, 36, 45, 46, 47, 48, 50, 0xFFFFFFFF};
    for (uint32_t code : controlRefuses) {
        SCOPED_TRACE(code);
        QS_Dispatch block = patterned(code), sent = block;
        EXPECT_EQ(control(block), kIOReturnBadArgument);
        EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0);
    }
    for (uint32_t code : streamingRefuses)
        for (OrvexConnection* c : {hal.get(), as.get()}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " connection " << c->type());
            QS_Dispatch block = patterned(code), sent = block;
            EXPECT_EQ(viaRequest35(*c, block), kIOReturnBadArgument);
            EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0);
        }
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    EXPECT_EQ(device->mbFirmwareUpdateMode, 0);
}

class ControlRequestsAtSpeed : public ControlsAtSpeed {};

TEST_P(ControlRequestsAtSpeed, IdentityVersionsAndConstants) {
    struct Case {
        uint32_t code, word;
        uint32_t answer;
    };
    const Case cases[] = {
        {10, 0, 3},
        {11, 5, 20},
        {11, 0x40000001, 4},
        {12, 0, 8},
        {13, 0, 12},
        {14, 0, 0},
        {14, 1, 0},
        {14, 2, 0},
        {20, 0, highSpeed() ? 1u : 0u},
        {22, 0, 0x03020000},
        {23, 0, device->mFirmwareVersion},
        {2, 0, 0},
        {15, 0, 0},
        {25, 0, 0},
        {27, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "code " << k.code << " word " << k.word);
        IOReturn status;
        const QS_Dispatch reply = control(k.code, k.word, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        EXPECT_EQ(sim::controlWord(reply), k.answer);
    }
    EXPECT_NE(device->mFirmwareVersion, 0u);

    // Code 14 with a source the device cannot have: refused, +4 kept.
    IOReturn status;
    QS_Dispatch reply = control(14, 3, &status);
    EXPECT_EQ(status, kIOReturnBadArgument);
    EXPECT_EQ(sim::controlWord(reply), 3u);

    reply = control(21);
    EXPECT_EQ(std::memcmp(reply.payload, &device->mDevDesc, 16), 0);
    EXPECT_EQ(word16(reply, 4 + 6), 0x6B39);
    EXPECT_EQ(word16(reply, 4 + 8), 0x0026);
    reply = control(24);
    EXPECT_EQ(std::memcmp(reply.payload, device->mFirmwareText, 16), 0);
    reply = control(18);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.payload), "Tembra");
    reply = control(19);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.payload), "Orvex");

    // Not configured yet: the status that says so, and the start settings.
    reply = control(45);
    EXPECT_EQ(sim::controlWord(reply), 0xE0000001u);
    EXPECT_TRUE(logged("Requesting status: 0xe0000001"));
    reply = control(17);
    EXPECT_EQ(sim::controlWord(reply), 1u);  // never a digital lock on the product
    EXPECT_EQ(sim::controlWord(reply, 8), device->mCurrentSettings.iFrequency);
    // The registers of another firm's family stay unread on the product.
    reply = control(48);
    EXPECT_EQ(std::vector<uint8_t>(reply.payload, reply.payload + 4),
              (std::vector<uint8_t>{3, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
}

// Code 9 configures the device with the five words it carries.
TEST_P(ControlRequestsAtSpeed, SetConfigurationConfiguresAndStartsStreaming) {
    StateChanges changes(service);
    QS_Dispatch block = sim::orvexControl(9);
    const uint32_t words[] = {44100, 2, 24, 2, 24};
    for (size_t i = 0; i < 5; ++i) sim::setControlWord(block, words[i], 4 + 4 * i);
    ASSERT_EQ(control(block), kIOReturnSuccess);
    EXPECT_TRUE(device->isConfigured());
    EXPECT_EQ(service->m_uConfigStatus, 0u);
    EXPECT_EQ(changes.countOf(STC_CONFIGURATIONDONE), 1u);
    EXPECT_EQ(loggedCount("+KVDevice::startStreaming"), 1u);
    EXPECT_EQ(m_orvex->state().configuration, 1);

    const QS_Dispatch current = control(8);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sim::controlWord(current, 4 + 4 * i), words[i]) << i;
    EXPECT_EQ(sim::controlWord(control(45)), 0u);

    // A configuration that fails: the written settings stay, the status says so.
    m_orvex->scriptRequest(sim::RequestMatch(0x01, 0x0B, std::nullopt, 0), {sim::ScriptedReply::stall()});
    sim::setControlWord(block, 2, 4 + 12);
    EXPECT_EQ(control(block), kIOReturnIOError);
    EXPECT_EQ(device->mCurrentSettings.iOutChannels, 2u);
}

// The clock source goes to the input-select register while the stream is
// suspended, and comes back as the device reports it.
TEST_P(ControlRequestsAtSpeed, SetClockSourceRewritesTheRegister) {
    StateChanges changes(service);
    const uint64_t t0 = sim::Clock::now();
    IOReturn status;
    QS_Dispatch reply = control(16, 1, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    EXPECT_EQ(sim::controlWord(reply), 1u);
    EXPECT_EQ(m_orvex->state().inputSelect, 0x00);  // bit 1 clear: clock source 1
    const std::vector<RequestWords> expected = {kReadInputSelect, writeInputSelect(0x0000),
                                                kGetClockRate,    kReadInputSelect,
                                                kGetClockRate,    kGetClockRate};
    EXPECT_EQ(exchange(), expected) << requestLog();
    const auto log = m_orvex->requests();
    ASSERT_EQ(log.size(), expected.size());
    EXPECT_GE(log[0].timeNs - t0, 5 * sim::kNsPerMs);              // the pause before the register
    EXPECT_GE(log[2].timeNs - log[1].timeNs, 40 * sim::kNsPerMs);  // the clock settles
    expectSuspendTriedOnly();
    EXPECT_EQ(changes.types(), std::vector<uint32_t>{STC_SampleCkSrcChanged});
    EXPECT_EQ(propertyNumber("WqExtData", "ClockSource"), 1);
    EXPECT_EQ(sim::controlWord(control(15)), 1u);

    // Source 2 is not a source: 0 is stored, and the register written again.
    m_orvex->clearRequests();
    sim::KernelLog::clear();
    reply = control(16, 2);
    EXPECT_EQ(sim::controlWord(reply), 0u);
    EXPECT_EQ(m_orvex->state().inputSelect, 0x02);
    EXPECT_EQ(exchange()[1], writeInputSelect(0x0002)) << requestLog();
    expectSuspendTriedOnly();

    // The same source again: nothing goes to the device, the clients still hear it.
    m_orvex->clearRequests();
    changes.clear();
    control(16, 0);
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    EXPECT_EQ(changes.types(), std::vector<uint32_t>{STC_SampleCkSrcChanged});
}

// The USB 1.1 mode touches the device only at full speed, and leaves bit 0 of
// the register alone on the product.
TEST_P(ControlRequestsAtSpeed, SetUSB1ModeIsValidatedAndStored) {
    QS_Dispatch reply = control(26, 1);
    EXPECT_EQ(sim::controlWord(reply), 1u);
    EXPECT_EQ(propertyNumber("WqExtData", "USB1Mode"), 1);
    if (highSpeed()) {
        EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
        EXPECT_FALSE(logged("suspendStreaming"));
    } else {
        EXPECT_EQ(exchange(), (std::vector<RequestWords>{kReadInputSelect, kGetClockRate})) << requestLog();
        EXPECT_EQ(m_orvex->state().inputSelect, 0x02);
        expectSuspendTriedOnly();
    }
    EXPECT_EQ(sim::controlWord(control(25)), 1u);
    // A mode outside 0 and 1 is not stored as it came.
    reply = control(26, 5);
    EXPECT_EQ(sim::controlWord(reply), 0u);
    EXPECT_EQ(sim::controlWord(control(25)), 0u);
    EXPECT_EQ(propertyNumber("WqExtData", "USB1Mode"), 0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ControlRequestsAtSpeed, ::testing::Bool(), speedName);

TEST_F(ControlRequests, DigitalOutModeAndSelector) {
    StateChanges changes(service);
    QS_Dispatch reply = control(28, 1);
    EXPECT_EQ(sim::controlWord(reply), 1u);
    EXPECT_EQ(sim::controlWord(control(27)), 1u);
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();  // the product has no transmitter
    expectSuspendTriedOnly();
    EXPECT_EQ(changes.types(), std::vector<uint32_t>{STC_DigiOutModeChanged});
    EXPECT_EQ(sim::controlWord(control(28, 7)), 0u);

    // The product has no digital-output selector: code 3 stores nothing, and
    // code 2 answers the word a client's configuration request handed over
    // (a word written over the block's copy is never read back).
    auto hal = open(sim::kOrvexAudioClient);
    DriverSM* block = mapDriverBlock(*hal);
    ASSERT_NE(block, nullptr);
    block->mWqExtData.mDigitalOutSelector = 5;
    EXPECT_EQ(sim::controlWord(control(2)), 0u);
    ASSERT_EQ(send(*hal, 1), kIOReturnSuccess);  // audio request 1 takes the client's settings
    EXPECT_EQ(sim::controlWord(control(3, 1)), 1u);
    EXPECT_EQ(sim::controlWord(control(2)), 5u);
    EXPECT_EQ(sim::controlWord(viaRequest35(*hal, 2)), 5u);
    EXPECT_EQ(propertyNumber("WqExtData", "DigitalOutSelector"), 5);
}

TEST_F(ControlRequests, TheFirmwareUpdateModeStaysOnce) {
    StateChanges changes(service);
    EXPECT_EQ(sim::controlWord(control(33)), 0u);
    EXPECT_TRUE(logged("enter firmware update mode"));
    EXPECT_EQ(device->mbFirmwareUpdateMode, 1);
    ASSERT_EQ(changes.records().size(), 1u);
    EXPECT_EQ(changes.records()[0].type, STC_FIRMWAREUPDATE);
    EXPECT_EQ(uint64_t(changes.records()[0].issuer), 0u);
    EXPECT_EQ(loggedCount("+KVDevice::stopStreaming"), 1u);
    control(33);
    EXPECT_EQ(changes.records().size(), 1u);  // already in it

    // Ignored, refused and served codes.
    const QsChannelSettings before = device->mCurrentSettings;
    QS_Dispatch block = sim::orvexControl(9, 96000);
    EXPECT_EQ(control(block), kIOReturnSuccess);
    EXPECT_EQ(std::memcmp(&device->mCurrentSettings, &before, sizeof before), 0);
    EXPECT_FALSE(device->isConfigured());
    for (uint32_t code : {16u, 28u}) {
        block = patterned(code);
        const QS_Dispatch sent = block;
        EXPECT_EQ(control(block), kIOReturnBadArgument) << code;
        EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0) << code;
    }
    IOReturn status;
    EXPECT_EQ(sim::controlWord(control(26, 1, &status)), 1u);
    EXPECT_EQ(status, kIOReturnSuccess);
    EXPECT_EQ(sim::controlWord(control(22)), 0x03020000u);
    // The panel still talks to the firmware with raw requests.
    QS_DeviceRequest raw{};
    raw.length = 8;
    raw.direction = 0x80;
    raw.level = 0x40;
    raw.bRequest = 0x56;
    block = sim::orvexControl(34);
    std::memcpy(block.payload, &raw, sizeof raw);
    EXPECT_EQ(control(block), kIOReturnSuccess);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{{0xC0, 0x56, 0, 0}})) << requestLog();

    // New audio and MIDI connections are refused, a control connection is not.
    IOReturn refused = kIOReturnSuccess;
    EXPECT_EQ(open(sim::kOrvexAudioClient, &refused), nullptr);
    EXPECT_EQ(open(sim::kOrvexMidiClient), nullptr);
    EXPECT_NE(open(sim::kOrvexControlClient), nullptr);
}

// Codes 29 to 32: the owner words hold one client's identity; a claim
// replaces it, a release leaves none whoever sends it.
TEST_F(ControlRequests, ExclusiveOwnership) {
    auto a = open(sim::kOrvexAudioClient), b = open(sim::kOrvexAudioServerClient);
    for (uint32_t get : {29u, 31u}) {
        const uint32_t set = get + 1;
        SCOPED_TRACE(get);
        EXPECT_EQ(sim::controlWord(viaRequest35(*a, get)), 0u);
        EXPECT_EQ(sim::controlWord(viaRequest35(*a, set, 1)), 1u);
        EXPECT_EQ(sim::controlWord(viaRequest35(*a, get)), 1u);
        EXPECT_EQ(sim::controlWord(viaRequest35(*b, get)), 0u);
        const uint64_t& owner = get == 29 ? device->mInputsExclusiveOwner : device->mOutputsExclusiveOwner;
        EXPECT_EQ(owner, identityOf(*a));
        uint64_t shown;  // the copy the driver block shows
        std::memcpy(&shown,
                    get == 29 ? &device->mpDriverSM->mInputsExclusiveOwner
                              : &device->mpDriverSM->mOutputsExclusiveOwner,
                    sizeof shown);
        EXPECT_EQ(shown, owner);
        // A second client takes it.
        EXPECT_EQ(sim::controlWord(viaRequest35(*b, set, 1)), 1u);
        EXPECT_EQ(sim::controlWord(viaRequest35(*a, get)), 0u);
        // A release by a client that does not own it clears the owner.
        EXPECT_EQ(sim::controlWord(viaRequest35(*a, set, 0)), 0u);
        EXPECT_EQ(sim::controlWord(viaRequest35(*b, get)), 0u);
        EXPECT_EQ(owner, 0u);
    }
}

TEST_F(ControlRequests, TheHogOwnerIsStoredAndAnnounced) {
    auto hal = open(sim::kOrvexAudioClient), as = open(sim::kOrvexAudioServerClient);
    EXPECT_EQ(int32_t(sim::controlWord(viaRequest35(*as, 43))), -1);
    StateChanges changes(service);
    EXPECT_EQ(sim::controlWord(viaRequest35(*hal, 44, 777)), 777u);
    EXPECT_TRUE(logged("EPT_SetHogID 777"));
    ASSERT_EQ(changes.records().size(), 1u);
    EXPECT_EQ(changes.records()[0].type, STC_HOGMODECHANGED);
    EXPECT_EQ(uint64_t(changes.records()[0].issuer), 0u);
    EXPECT_EQ(sim::controlWord(viaRequest35(*as, 43)), 777u);
    EXPECT_EQ(device->mHogID, 777);
}

// Codes 41 and 42: the codec register table, the write to the device, the
// state change and the registry copy.
TEST_F(ControlRequests, CodecRegisters) {
    StateChanges changes(service);
    QS_Dispatch block = codecBlock(42, 1, 5, 0x1F);
    ASSERT_EQ(control(block), kIOReturnSuccess);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{{0x40, 0x41, 5 * 512 + 0x1F, 0x0106}})) << requestLog();
    EXPECT_EQ(m_orvex->state().codecRegisters.at(1).at(5), 0x1F);
    ASSERT_EQ(changes.records().size(), 1u);
    const QS_StateChange c = changes.records()[0];
    EXPECT_EQ(c.type, STC_ChangeWolfson);
    EXPECT_EQ(c.param1, 1);
    EXPECT_EQ(c.param2, 0x0005001F);
    block = codecBlock(41, 1, 5);
    ASSERT_EQ(control(block), kIOReturnSuccess);
    EXPECT_EQ(word16(block, 8), 0x1F);
    CFTypeRef shadow = sim::copyOrvexProperty(orvex->service(), "WolfsonRegisters");
    ASSERT_NE(shadow, nullptr);
    ASSERT_EQ(CFGetTypeID(shadow), CFDataGetTypeID());
    ASSERT_EQ(CFDataGetLength(static_cast<CFDataRef>(shadow)), 176);
    uint16_t entry;
    std::memcpy(&entry, CFDataGetBytePtr(static_cast<CFDataRef>(shadow)) + 2 * (1 * 22 + 5), 2);
    EXPECT_EQ(entry, 0x1F);
    CFRelease(shadow);

    // Codec 0 has its own index; the audio connections write registers too.
    auto as = open(sim::kOrvexAudioServerClient);
    m_orvex->clearRequests();
    block = codecBlock(42, 0, 21, 0x1FF);
    ASSERT_EQ(viaRequest35(*as, block), kIOReturnSuccess);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{{0x40, 0x41, 21 * 512 + 0x1FF, 0x0102}}))
        << requestLog();

    // Outside the table, or a value past nine bits: refused before anything is sent.
    m_orvex->clearRequests();
    changes.clear();
    for (const QS_Dispatch& bad :
         {codecBlock(42, 4, 0, 1), codecBlock(42, 0, 22, 1), codecBlock(42, 0, 0, 0x200),
          codecBlock(41, 4, 0), codecBlock(41, 0, 22), codecBlock(41, 0xFFFF, 0xFFFF)}) {
        block = bad;
        EXPECT_EQ(control(block), kIOReturnBadArgument);
        EXPECT_EQ(std::memcmp(&block, &bad, sizeof block), 0);
    }
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    EXPECT_TRUE(changes.records().empty());
}

// While a stream runs unsuspended the write is refused: nothing is sent and
// no state change goes out, but the table and the property still change.
TEST_F(ControlRequests, ACodecWriteUnderARunningStreamIsRefusedButKept) {
    StateChanges changes(service);
    device->m_bStreamingStarted = 1;
    QS_Dispatch block = codecBlock(42, 0, 3, 0x10);
    EXPECT_EQ(control(block), kIOReturnSuccess);
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    EXPECT_TRUE(changes.records().empty());
    EXPECT_TRUE(logged("writeWolfsonRegister: m_bStreamingStarted=1, m_bStreamingSuspended=0"));
    block = codecBlock(41, 0, 3);
    control(block);
    EXPECT_EQ(word16(block, 8), 0x10);
    EXPECT_TRUE(hasProperty("WolfsonRegisters"));

    // Suspended, the write goes out, and its state change follows even when the device refuses it.
    device->m_bStreamingStarted = 0;
    device->m_bStreamingSuspended = 1;
    m_orvex->scriptRequest(sim::RequestMatch(0x40, 0x41), sim::repeat(sim::ScriptedReply::stall(), 3));
    block = codecBlock(42, 0, 3, 0x11);
    EXPECT_EQ(control(block), kIOReturnSuccess);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{{0x40, 0x41, 3 * 512 + 0x11, 0x0102}})) << requestLog();
    EXPECT_EQ(changes.countOf(STC_ChangeWolfson), 1u);
    device->m_bStreamingSuspended = 0;
}

// Code 34: one raw control request, its record right after the code.
TEST_F(ControlRequests, RawDeviceRequests) {
    auto request = [](uint32_t length, uint32_t direction = 0x80, uint32_t level = 0x40,
                      uint32_t recipient = 0, uint8_t bRequest = 0x56) {
        QS_DeviceRequest r{};
        r.length = length;
        r.direction = direction;
        r.level = level;
        r.recipient = recipient;
        r.bRequest = bRequest;
        QS_Dispatch block = sim::orvexControl(34);
        std::memcpy(block.payload, &r, sizeof r);
        return block;
    };
    QS_Dispatch block = request(128);
    ASSERT_EQ(control(block), kIOReturnSuccess);
    const auto log = m_orvex->requests();
    ASSERT_EQ(log.size(), 1u) << requestLog();
    EXPECT_EQ(log[0].setup.wLength, 128);
    EXPECT_EQ(sim::controlWord(block, 132), log[0].data.size());  // the length transferred
    EXPECT_EQ(std::memcmp(block.payload, log[0].data.data(), log[0].data.size()), 0);

    // The data area's length, and only the defined field values.
    m_orvex->clearRequests();
    for (const QS_Dispatch& bad : {request(129), request(0xFFFFFFFF), request(8, 0x81),
                                   request(8, 0x80, 0x60), request(8, 0x80, 0x40, 3)}) {
        block = bad;
        EXPECT_EQ(control(block), kIOReturnBadArgument);
        EXPECT_EQ(std::memcmp(&block, &bad, sizeof block), 0);
    }
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();

    // A request the device stalls: its status.
    block = request(1, 0x80, 0x40, 0, 0x77);
    EXPECT_EQ(control(block), kIOUSBPipeStalled);
}

TEST_F(ControlRequests, LevelsPeaksAndRegisters) {
    auto hal = open(sim::kOrvexAudioClient);
    // No level meter runs on the product: 64 zeros, from either connection.
    QS_Dispatch block = patterned(35);
    ASSERT_EQ(control(block), kIOReturnSuccess);
    EXPECT_EQ(std::vector<uint8_t>(block.payload, block.payload + 64), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(block.payload[64], uint8_t(0xA0 + 64));
    block = patterned(35);
    ASSERT_EQ(viaRequest35(*hal, block), kIOReturnSuccess);
    EXPECT_EQ(block.payload[0], 0);

    // The mixer's peaks are read once, then they are zero.
    DriverData* data = device->getAndRetainDriverData();
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 32; ++i) data->peaks()[i] = 1000 * (i + 1);
    data->release();
    block = control(49);
    int32_t peaks[32];
    std::memcpy(peaks, block.payload, sizeof peaks);
    EXPECT_EQ(peaks[0], 1000);
    EXPECT_EQ(peaks[31], 32000);
    block = viaRequest35(*hal, 49);
    std::memcpy(peaks, block.payload, sizeof peaks);
    EXPECT_EQ(peaks[0], 0);
    EXPECT_EQ(peaks[31], 0);

    // Code 48's third register is the mixer register audio request 38 read.
    m_orvex->clearRequests();
    OSXDispatch mode = sim::orvexRequest(38);
    mode.payload[1] = 1;
    ASSERT_EQ(hal->request(mode), kIOReturnSuccess);
    block = control(48);
    EXPECT_EQ(std::vector<uint8_t>(block.payload, block.payload + 4),
              (std::vector<uint8_t>{3, 0xFF, 0xFF, uint8_t(device->KT580Registers[2])}));
}

TEST_F(ControlRequests, StreamingAndControlPortCodes) {
    auto as = open(sim::kOrvexAudioServerClient);
    // Code 38 answers whether a running stream was suspended.
    EXPECT_EQ(sim::controlWord(control(38, 7)), 0u);
    device->m_bStreamingStarted = 1;  // as a transport start leaves it
    EXPECT_EQ(sim::controlWord(viaRequest35(*as, 38, 7)), 1u);
    EXPECT_EQ(device->m_bStreamingSuspended, 1);
    EXPECT_EQ(device->m_bStreamingStarted, 0);
    EXPECT_EQ(sim::controlWord(viaRequest35(*as, 38, 7)), 0u);
    EXPECT_TRUE(logged("suspendStreaming: Streaming not started"));
    // Code 37 resumes a suspended stream only.
    device->m_bStreamingSuspended = 0;
    sim::KernelLog::clear();
    control(37);
    EXPECT_FALSE(logged("KVDevice::resumeStreaming"));
    device->m_bStreamingSuspended = 1;
    viaRequest35(*as, 37);
    EXPECT_EQ(loggedCount("KVDevice::resumeStreaming 1"), 1u);
    EXPECT_EQ(device->m_bStreamingSuspended, 0);

    // Code 36 hands the count bytes to the transport, which takes them only
    // while it runs (the MIDI transport tests send them); its failure is refused.
    QS_Dispatch block = sim::orvexControl(36);
    block.payload[0] = 2;
    block.payload[1] = 10;
    block.payload[2] = 11;
    EXPECT_EQ(control(block), kIOReturnBadArgument);
    EXPECT_EQ(device->mWQ.pendingBytes(), 0u);
    block.payload[0] = 0;  // nothing to send
    EXPECT_EQ(control(block), kIOReturnSuccess);
}

TEST_F(ControlRequests, RoutingWords) {
    auto hal = open(sim::kOrvexAudioClient);
    struct Case {
        uint32_t direction, index, answer;
    };
    // The defaults of the start, and an index without a word answers itself.
    for (const Case& k : {Case{1, 0, 0}, Case{1, 1, 1}, Case{1, 2, 2}, Case{0, 0, 0}, Case{0, 1, 1},
                          Case{1, 7, 7}, Case{0, 2, 2}}) {
        QS_Dispatch block = sim::orvexControl(39, k.direction);
        sim::setControlWord(block, k.index, 8);
        ASSERT_EQ(control(block), kIOReturnSuccess);
        EXPECT_EQ(sim::controlWord(block, 12), k.answer) << k.direction << " " << k.index;
    }
    QS_Dispatch set = sim::orvexControl(40, 0);
    sim::setControlWord(set, 1, 8);
    sim::setControlWord(set, 9, 12);
    const size_t encoderChoices = loggedCount("in chooseISOOutEncoder call setConverters");
    ASSERT_EQ(control(set), kIOReturnSuccess);
    EXPECT_EQ(device->getWqExtData()->mRoutingOut1, 9u);
    EXPECT_EQ(loggedCount("in chooseISOOutEncoder call setConverters"), encoderChoices + 1);
    EXPECT_EQ(propertyNumber("WqExtData", "RoutingOut1"), 9);  // the control connection publishes
    // An invalid index stores nothing but still chooses again; request 35 publishes nothing.
    set = sim::orvexControl(40, 1);
    sim::setControlWord(set, 9, 8);
    sim::setControlWord(set, 3, 12);
    const size_t postprocessorChoices = loggedCount("KVDevice::chooseInputPostprocessor(), lock=");
    ASSERT_EQ(viaRequest35(*hal, set), kIOReturnSuccess);
    EXPECT_EQ(loggedCount("KVDevice::chooseInputPostprocessor(), lock="), postprocessorChoices + 1);
    set = sim::orvexControl(40, 1);
    sim::setControlWord(set, 2, 8);
    sim::setControlWord(set, 5, 12);
    ASSERT_EQ(viaRequest35(*hal, set), kIOReturnSuccess);
    EXPECT_EQ(device->getWqExtData()->mRoutingIn2, 5u);
    EXPECT_EQ(propertyNumber("WqExtData", "RoutingIn2"), 2);
}

// The texts are the kernel's own records: what a client writes over the
// block's copies changes nothing, and a text is copied no further than its
// field, always terminated, nothing after the terminator written.
TEST_F(ControlRequests, TheTextsAreBoundedAndTheKernelsOwn) {
    auto hal = open(sim::kOrvexAudioClient);
    DriverSM* block = mapDriverBlock(*hal);
    ASSERT_NE(block, nullptr);
    std::memset(block->mVendorText, 'B', sizeof block->mVendorText);
    std::memset(block->mDeviceName, 'B', sizeof block->mDeviceName);
    QS_Dispatch reply = patterned(18);
    ASSERT_EQ(control(reply), kIOReturnSuccess);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.payload), "Tembra");
    EXPECT_EQ(reply.payload[7], uint8_t(0xA0 + 7));
    reply = patterned(19);
    ASSERT_EQ(viaRequest35(*hal, reply), kIOReturnSuccess);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.payload), "Orvex");

    std::memset(device->mVendorText, 'A', sizeof device->mVendorText);  // no terminator
    reply = patterned(18);
    ASSERT_EQ(control(reply), kIOReturnSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.payload)), std::string(255, 'A'));
}

}  // namespace
