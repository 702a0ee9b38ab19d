// The service's USB configuration on the simulated Orvex: control requests
// with their retries, the configuration descriptors read at start, a
// configuration request as a client's audio request makes it, its undoing,
// and the sampling-frequency, bandwidth and frame queries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <DriverData.h>
#include <IOKit/usb/IOUSBController.h>
#include <DriverSM.h>
#include <PCMConverters.h>
#include <sim/device/RequestLog.h>

#include "ServiceFixture.h"
#include "StateChanges.h"

namespace {

using Service = KVKernelDeviceTEMBRAORVEX;
using sim::RequestMatch;
using sim::ScriptedReply;

// IOReturn is signed, hence the cast. The configuration status holds the same number unsigned,
// which is why the tests below compare that field with the plain hexadecimal value.
constexpr IOReturn kError = IOReturn(0xE00002BC);
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kFirmwareRequest = 0x56;

// One setup packet as the device saw it.
struct SetupWords {
    // The length of the data stage is left out on purpose, so comparing two exchanges ignores it.
    uint8_t type, request;
    uint16_t value, index;
    bool operator==(const SetupWords&) const = default;
};

// Lets a failed comparison print the requests as hexadecimal words instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const SetupWords& s) {
    char text[64];
    std::snprintf(text, sizeof text, "[%02x %02x %04x %04x]", s.type, s.request, s.value, s.index);
    return os << text;
}

// Each test starts its own service through start(), so it can choose the device's options and
// scripts first. The helpers then run a configuration and give back the requests the device saw.
class USBConfiguration : public ServiceFixture {
  protected:
    // Plugs the Orvex in with `script` applied first (scripts apply to the
    // driver's requests, not to the enumeration) and returns its service.
    Service* start(sim::OrvexOptions options = {},
                   const std::function<void(sim::OrvexDevice&)>& script = {}) {
        // A test may call start() several times, once for each case, so the catalogue is emptied
        // and the extension loaded anew each time.
        sim::KextCatalogue::reset();
        loadExtension();
        m_orvex = std::make_shared<sim::OrvexDevice>(options);
        // The driver reads the device during the plug, so a script meant for its start has to be
        // in place before that.
        if (script) script(*m_orvex);
        IOReturn status = kIOReturnError;
        m_nub = m_bus->plug(m_orvex, {1}, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        Service* service = serviceOn(m_nub);
        // After a good start the requests and the log are emptied, so a test sees only what it
        // causes itself. After a failed one they are kept, since they tell why, and the caller
        // gets null.
        if (service) {
            m_orvex->clearRequests();
            sim::KernelLog::clear();
        }
        return service;
    }
    static sim::OrvexOptions fullSpeed() {
        sim::OrvexOptions o;
        o.maxSpeed = sim::usb::Speed::Full;
        return o;
    }
    // What audio request 6 does once streaming is stopped: configure under
    // the user-dispatch lock.
    static IOReturn configure(Service* service) {
        // The lock is held by this object's scope, so it is given up only after the configuration
        // has returned its result.
        UserDispatchLock hold(service, "audio request 6");
        return service->reqConfigureDevice();
    }
    // Repeated attempts are dropped by default, so the list reads as the steps of a configuration
    // even when one of them was retried.
    std::vector<SetupWords> exchange(bool firstAttemptsOnly = true) const {
        std::vector<SetupWords> out;
        for (const sim::RequestRecord& r : m_orvex->requests())
            if (!firstAttemptsOnly || r.attempt == 1)
                out.push_back({r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex});
        return out;
    }
    static DriverSM& block(Service* s) { return *s->m_pDevice->mpDriverSM; }

    // The device object of the latest plug, kept because unplugging needs it.
    IOUSBDevice* m_nub = nullptr;
};

// In the two interface requests the value is the alternate setting and the index the interface
// number, as USB defines them.
const SetupWords kSetConfiguration{0x00, 0x09, 1, 0};
const SetupWords kSetInterface0Alt1{0x01, 0x0B, 1, 0};
const SetupWords kSetInterface1Alt1{0x01, 0x0B, 1, 1};
// The configuration's last step reads the input-select register and checks the clock's rate.
const SetupWords kReadInputSelect{0xC0, 0x49, 0, 0};
const SetupWords kGetClockRate{0xA2, 0x81, 0x0100, 0};

// ---- control requests

// Attempts as the device counted them, for status sequences and retry counts.
TEST_F(USBConfiguration, ControlRequestRetries) {
    // `retries` is the argument passed in and `attempts` is how many requests the device must then
    // see, one more than the retries that count.
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        int retries;
        unsigned attempts;
        IOReturn result;
    };
    const ScriptedReply stall = ScriptedReply::stall();
    const ScriptedReply error = ScriptedReply::error(sim::usb::Status::CrcError);
    const ScriptedReply deviceError = ScriptedReply::error(sim::usb::Status::DeviceError);
    // Each attempt uses up one scripted reply, and when they run out the device answers normally.
    // With 9 retries the limit of 5 gives 6 attempts; with 0 or -4 the minimum of 1 gives 2. With
    // a stall and an error scripted, the third attempt succeeds although 5 retries were allowed.
    const Case cases[] = {
        {"1 retry: two attempts", sim::repeat(stall, 10), 1, 2, kIOUSBPipeStalled},
        {"5 retries: six attempts", sim::repeat(error, 10), 5, 6, kIOUSBCRCErr},
        {"more than 5 count as 5", sim::repeat(error, 10), 9, 6, kIOUSBCRCErr},
        {"0 counts as 1", sim::repeat(stall, 10), 0, 2, kIOUSBPipeStalled},
        {"negative counts as 1", sim::repeat(stall, 10), -4, 2, kIOUSBPipeStalled},
        {"success ends the retries", {stall, error}, 5, 3, kIOReturnSuccess},
        {"a device error ends them at once", {deviceError, stall, stall}, 5, 1, kIOReturnDeviceError},
        {"a time-out is retried", {ScriptedReply::timeout()}, 2, 2, kIOReturnSuccess},
    };
    Service* service = start();
    ASSERT_NE(service, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_orvex->clearRequests();
        sim::KernelLog::clear();
        m_orvex->scriptRequest(RequestMatch(kVendorIn, kFirmwareRequest), c.replies);
        uint8_t reply[8] = {};
        uint32_t length = sizeof reply;
        IOReturn status = service->deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                                 kFirmwareRequest, 0, 0, reply, length, false, c.retries);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(m_orvex->requests().size(), c.attempts) << sim::describeRequests(m_orvex->requests());
        // Most cases leave replies unused, for instance 8 of the 10 stalls in the first, and these
        // would otherwise answer the next case's requests.
        m_orvex->clearScripts();
    }
    // A stalled default pipe is cleared before the next attempt.
    m_orvex->scriptRequest(RequestMatch(kVendorIn, kFirmwareRequest), {stall});
    sim::KernelLog::clear();
    uint8_t reply[8] = {};
    uint32_t length = sizeof reply;
    EXPECT_EQ(service->deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                     kFirmwareRequest, 0, 0, reply, length, false, 1),
              kIOReturnSuccess);
    EXPECT_TRUE(logged("USB: PIPE STALLED"));
    EXPECT_TRUE(logged("USB: pPipeZero->ClearPipeStall returned 0x0"));

    // Termination stops requests before they are sent.
    m_orvex->clearRequests();
    // Set by hand to stand for a termination in progress. Even the first attempt must not go out,
    // so the device sees no request at all. The flag is put back afterwards so that the service
    // can be taken down in the usual way.
    service->m_bTerminateRequested = true;
    EXPECT_EQ(service->deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                     kFirmwareRequest, 0, 0, reply, length, false, 5),
              kError);
    EXPECT_TRUE(m_orvex->requests().empty());
    service->m_bTerminateRequested = false;
}

TEST_F(USBConfiguration, InRepliesSetTheLengthOutRequestsKeepIt) {
    Service* service = start();
    ASSERT_NE(service, nullptr);
    m_orvex->scriptRequest(RequestMatch(kVendorIn, kFirmwareRequest), {ScriptedReply::shortReply(3)});
    uint8_t reply[8];
    // Filled with a value other than zero, so the zero found behind the three received bytes shows
    // that the request cleared the buffer.
    std::memset(reply, 0xEE, sizeof reply);
    uint32_t length = sizeof reply;
    ASSERT_EQ(service->deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                     kFirmwareRequest, 0, 0, reply, length, false, 1),
              kIOReturnSuccess);
    // The length goes in as the room in the buffer, 8, and comes back as the bytes received, 3.
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(reply[3], 0) << "the buffer is cleared before the request";
    EXPECT_TRUE(logged("transfered bytes 3"));

    // An OUT request (the input-select register) leaves the caller's length.
    uint8_t value = 0;
    length = 1;
    ASSERT_EQ(service->deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice, 0x49, 0x02,
                                     0, &value, length, false, 1),
              kIOReturnSuccess);
    EXPECT_EQ(length, 1u);
    // A length beyond what a request carries is cut to 0xFFFF.
    std::vector<uint8_t> big(0x10000 + 16, 0xEE);
    // 0x10000 + 16 is 65552, which does not fit the 16-bit length of a setup packet. Simply cut to
    // its low 16 bits it would ask for 16 bytes, so the limit has to be applied before the
    // conversion.
    length = uint32_t(big.size());
    service->deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice, kFirmwareRequest, 0, 0,
                           big.data(), length, false, 1);
    ASSERT_FALSE(m_orvex->requests().empty());
    EXPECT_EQ(m_orvex->requests().back().setup.wLength, 0xFFFF);
    EXPECT_EQ(big[0x10000], 0xEE) << "nothing beyond the request is touched";
}

// ---- configuration descriptors at start

sim::OrvexOptions configurations(uint8_t count) {
    sim::OrvexOptions o;
    // The callback runs later, when the device is built, so the count is captured by value. The
    // first configuration is copied before the loop because push_back may move the vector's
    // elements.
    o.customize = [count](sim::usb::Speed, sim::DeviceModel& model) {
        sim::usb::ConfigurationDescriptor first = model.configurations.at(0);
        for (uint8_t value = 2; value <= count; ++value) {
            sim::usb::ConfigurationDescriptor more = first;
            more.bConfigurationValue = value;
            model.configurations.push_back(more);
        }
        // The device descriptor must announce the same number, since a host goes by it to know how
        // many configurations to read.
        model.device.bNumConfigurations = count;
    };
    return o;
}

TEST_F(USBConfiguration, ConfigurationsReadAtStart) {
    {
        SCOPED_TRACE("five configurations");
        Service* service = start(configurations(5));
        ASSERT_NE(service, nullptr);
        // The device object and the shared block's device description count all five; only the
        // capability block stops at four.
        EXPECT_EQ(service->m_pDevice->getCountConfigurationDescriptors(), 5);
        EXPECT_EQ(block(service).devDesc.m_uNumConfigurations, 5);
        EXPECT_EQ(service->getAPIDeviceInfoPtr()->m_uNumConfigurations, 4);  // the block holds four
        // The next case plugs its device into the same port, so this one has to leave first.
        m_bus->unplug(m_nub);
    }
    {
        SCOPED_TRACE("three, the third unreadable");
        Service* service = start(configurations(3), [](sim::OrvexDevice& d) {
            // Value 0x0202 asks for descriptor type 2, a configuration, with index 2, which is the
            // third since indexes start at 0. Three stalls are enough to make the driver give up
            // on it.
            d.scriptRequest(RequestMatch(0x80, 6, 0x0202), sim::repeat(ScriptedReply::stall(), 3));
        });
        ASSERT_NE(service, nullptr) << "the two good configurations keep the start going";
        EXPECT_EQ(service->m_pDevice->getCountConfigurationDescriptors(), 2);
        // The count in the device descriptor is lowered to what could be read, so it agrees with
        // the list and with both blocks.
        EXPECT_EQ(service->m_pDevice->mDevDesc.bNumConfigurations, 2);
        EXPECT_EQ(block(service).devDesc.m_uNumConfigurations, 2);
        EXPECT_EQ(service->getAPIDeviceInfoPtr()->m_uNumConfigurations, 2);
        m_bus->unplug(m_nub);
    }
    {
        SCOPED_TRACE("three, the first unreadable");
        // Done step by step instead of through start(): the log is emptied just before the plug,
        // so the reason found below can only come from this start. Losing the first configuration
        // ends the start, while losing the third did not.
        sim::KextCatalogue::reset();
        loadExtension();
        m_orvex = std::make_shared<sim::OrvexDevice>(configurations(3));
        m_orvex->scriptRequest(RequestMatch(0x80, 6, 0x0200), sim::repeat(ScriptedReply::stall(), 3));
        sim::KernelLog::clear();
        m_nub = m_bus->plug(m_orvex, {1});
        EXPECT_EQ(serviceOn(m_nub), nullptr);
        EXPECT_TRUE(logged("reason:usbLoadConfigurations failed"));
    }
}

// A configuration descriptor longer than the read is parsed as far as it was read.
TEST_F(USBConfiguration, LongConfigurationIsParsedUpTo4096Bytes) {
    sim::OrvexOptions o;
    o.customize = [](sim::usb::Speed, sim::DeviceModel& model) {
        // Interfaces 0 and 1 as usual, padding, then an interface 2 that lies
        // beyond the first 4096 bytes.
        std::vector<uint8_t> bytes = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
        auto add = [&bytes](std::initializer_list<uint8_t> d) { bytes.insert(bytes.end(), d); };
        add({9, 4, 0, 0, 0, 0xFF, 0, 0, 0});
        add({9, 4, 1, 0, 0, 0xFF, 0, 0, 0});
        // The header and two interfaces take 27 bytes, and 21 pads of 200 bring that to 4227.
        // Interface 2 therefore begins wholly behind the 4096 bytes that are read.
        while (bytes.size() < 4200) {
            std::vector<uint8_t> pad(200, 0);
            // Each pad is a well-formed descriptor with its own length and a type of its own, so a
            // parser can step over it to the next one.
            pad[0] = 200;
            pad[1] = 0x41;
            bytes.insert(bytes.end(), pad.begin(), pad.end());
        }
        add({9, 4, 2, 0, 0, 0xFF, 0, 0, 0});
        // The total length is stored low byte first: 4236 is 0x108C, so 0x8C and then 0x10. It
        // tells the truth, so the driver sees a length greater than what it read.
        bytes[2] = uint8_t(bytes.size());
        bytes[3] = uint8_t(bytes.size() >> 8);
        model.rawConfigurations[0] = bytes;
    };
    Service* service = start(o);
    ASSERT_NE(service, nullptr);
    KVConfigurationDescriptor* c = service->m_pDevice->getConfigurationDescriptor(0);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->getInterface(1), nullptr);
    // Interface 1 shows that the part that was read is used; interface 2 must be absent, not half
    // parsed.
    EXPECT_EQ(c->getInterface(2), nullptr);
}

// ---- configuring the product

struct SpeedCase {
    // A device set-up together with the number of output channels that the configuration should
    // choose for it.
    const char* name;
    sim::OrvexOptions options;
    uint32_t outputs;
};

// Four output pairs give 8 channels at high speed. The full-speed case below has the same four
// pairs but expects 2, because the driver cuts the counts there.
SpeedCase highSpeed() {
    sim::OrvexOptions o;
    o.outputPairs = 4;
    return {"high speed", o, 8};
}
SpeedCase fullSpeedCase() {
    sim::OrvexOptions o;
    o.maxSpeed = sim::usb::Speed::Full;
    o.outputPairs = 4;
    return {"full speed", o, 2};
}

// Gives 0 for an absent pipe, so one comparison covers both cases. No streaming pipe can have that
// address, since endpoint 0 is the control endpoint.
uint8_t addressOf(const KVPipeDescriptor* p) {
    return p ? p->m_uAddressByte : 0;
}

TEST_F(USBConfiguration, ConfigurationRequestConfiguresTheProduct) {
    for (const SpeedCase& c : {highSpeed(), fullSpeedCase()}) {
        SCOPED_TRACE(c.name);
        Service* service = start(c.options);
        ASSERT_NE(service, nullptr);
        KVDevice& d = *service->m_pDevice;
        // The status before a configuration was ever asked for. It becomes 0 after a success and
        // 0xE00002BC after a failure.
        EXPECT_EQ(service->m_uConfigStatus, 0xE0000001u);

        // Has to exist before the configuration runs, or the state change it sends would be
        // missed.
        StateChanges changes(service);
        ASSERT_EQ(configure(service), kIOReturnSuccess);
        // The order counts as well: the configuration is selected before its interfaces, and the
        // output interface before the input. The vector comparison also fails on any additional
        // request.
        EXPECT_EQ(exchange(), (std::vector<SetupWords>{kSetConfiguration, kSetInterface0Alt1,
                                                       kSetInterface1Alt1, kReadInputSelect, kGetClockRate}))
            << sim::describeRequests(m_orvex->requests());
        EXPECT_EQ(m_orvex->state().resets, 0u);
        EXPECT_EQ(m_orvex->state().configuration, 1);
        EXPECT_EQ(m_orvex->state().alternates.at(0), 1);
        EXPECT_EQ(m_orvex->state().alternates.at(1), 1);

        const QsChannelSettings& s = block(service).mCurrentSettings;
        EXPECT_EQ(s.iFrequency, 44100u);
        EXPECT_EQ(s.iInChannels, 2u);
        EXPECT_EQ(s.iOutChannels, c.outputs);
        EXPECT_EQ(s.iInResolution, 24u);
        EXPECT_EQ(s.iOutResolution, 24u);
        EXPECT_EQ(service->m_uConfigStatus, 0u);
        EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 1u);

        // Pipe roles, each bound to its IOKit pipe.
        const bool high = d.mbIsUSB2Device;
        // The same address plays different parts. At full speed 0x84 is the isochronous input and
        // there is no feedback pipe; at high speed 0x84 is the bulk input and 0x85 carries the
        // feedback.
        EXPECT_EQ(addressOf(d.m_pcOutPipeIsoc), 0x01);
        EXPECT_EQ(addressOf(d.m_pcInPipeIsoc), high ? 0x00 : 0x84);
        EXPECT_EQ(addressOf(d.m_pcInPipeFeedback), high ? 0x85 : 0x00);
        EXPECT_EQ(addressOf(d.m_pcBulkInPipe), high ? 0x84 : 0x00);
        EXPECT_EQ(d.m_pcBulkOutPipe, nullptr);
        EXPECT_EQ(d.m_pcOutPipeIsocKeepAlive, nullptr);
        for (KVPipeDescriptor* p :
             {d.m_pcOutPipeIsoc, d.m_pcInPipeIsoc, d.m_pcInPipeFeedback, d.m_pcBulkInPipe})
            if (p) {
                // A role is only usable once its descriptor has an IOKit pipe behind it, so
                // finding the right address alone is not enough.
                EXPECT_NE(p->mUSBPipe, nullptr) << std::hex << int(p->m_uAddressByte);
            }
        if (high) {
            EXPECT_EQ(d.m_pcInPipeFeedback->mBandwidth, d.m_pcInPipeFeedback->mRequestedPacketSize);
        }
        // The transport's pipes stay on the output interface for it.
        ASSERT_NE(d.m_pcOutInterface, nullptr);
        // The output interface serves two users: the audio takes its isochronous pipe, while the
        // transport takes its bulk output at 0x02 and its interrupt input at 0x83.
        EXPECT_NE(d.m_pcOutInterface->getBulkOutPipe(), nullptr);
        EXPECT_NE(d.m_pcOutInterface->getInterruptInPipe(), nullptr);
        EXPECT_EQ(d.m_pcMidiInterface, d.m_pcOutInterface);
        ASSERT_NE(d.mWQ.outPipe(), nullptr);
        ASSERT_NE(d.mWQ.inPipe(), nullptr);
        EXPECT_EQ(d.mWQ.outPipe()->m_uAddressByte, 0x02);
        EXPECT_EQ(d.mWQ.inPipe()->m_uAddressByte, 0x83);
        EXPECT_NE(d.mWQ.outPipe()->mUSBPipe, nullptr);
        EXPECT_NE(d.mWQ.inPipe()->mUSBPipe, nullptr);

        // Converters, the done steps, the state change, the interest notifier.
        EXPECT_EQ(d.m_pDriverData->getEncoder(), &pcmTo24LSB);
        EXPECT_EQ(d.mWQ.packetLength(), high ? 42 : 9);
        // Exactly one state change is expected, so a configuration that told its clients twice
        // would fail here.
        EXPECT_EQ(changes.types(), std::vector<uint32_t>{14});
        EXPECT_NE(service->m_pInterestNotifier, nullptr);
        EXPECT_TRUE(logged("configured fr:44100 in:2/24 out " + std::to_string(c.outputs) + "/24"));

        // A second configuration unconfigures first; the product is reset then.
        IONotifier* notifier = service->m_pInterestNotifier;
        // Emptied so that the exchange below holds only the second configuration's requests. The
        // first one caused no reset, so the single reset counted next comes from undoing it.
        m_orvex->clearRequests();
        ASSERT_EQ(configure(service), kIOReturnSuccess);
        EXPECT_EQ(m_orvex->state().resets, 1u);
        EXPECT_EQ(exchange(), (std::vector<SetupWords>{kSetConfiguration, kSetInterface0Alt1,
                                                       kSetInterface1Alt1, kReadInputSelect, kGetClockRate}))
            << sim::describeRequests(m_orvex->requests());
        // Comparing the pointers shows that the notifier is kept, not removed and installed again.
        EXPECT_EQ(service->m_pInterestNotifier, notifier) << "installed once";
        EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 1u);

        // Unplugging terminates: the configured device is closed and reset.
        m_bus->unplug(m_nub);
        EXPECT_TRUE(logged("before m_pUSBDevice->ResetDevice()"));
    }
}

TEST_F(USBConfiguration, FailedPipeStageUndoesTheSetUp) {
    Service* service = start();
    ASSERT_NE(service, nullptr);
    KVDevice& d = *service->m_pDevice;
    // Other streams leave the bus too little for the isochronous output pipe.
    hogBandwidth(100);
    // The failure comes late, when the interfaces are already selected and their pipes are being
    // opened, so there is something to undo.
    EXPECT_EQ(configure(service), kError);
    EXPECT_EQ(service->m_uConfigStatus, 0xE00002BCu);
    EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 0u);
    EXPECT_EQ(m_orvex->state().resets, 1u) << "the product is reset when its set-up is undone";
    // The roles, the transport's pipes and the encoder must all be empty again, as they were
    // before the attempt.
    EXPECT_EQ(d.m_pcOutInterface, nullptr);
    EXPECT_EQ(d.m_pcOutPipeIsoc, nullptr);
    EXPECT_EQ(d.mWQ.outRB(0), nullptr) << "the transport's set-up never ran";
    EXPECT_EQ(d.mWQ.outPipe(), nullptr);
    EXPECT_EQ(d.m_pDriverData->getEncoder(), nullptr);
    KVConfigurationDescriptor* c = d.getConfigurationDescriptor(0);
    for (uint8_t n : {0, 1}) {
        // The descriptors outlive the attempt, because the next configuration uses them again. A
        // pointer left in them would refer to an interface or pipe that has been given up.
        KVInterfaceDescriptor* alternate = c->getInterface(n)->getAlternateSetting(1);
        EXPECT_EQ(alternate->getInterface(), nullptr) << int(n);
        for (int i = 0; i < alternate->mPipes.getCount(); ++i)
            EXPECT_EQ(alternate->getPipeByIndex(i)->mUSBPipe, nullptr);
    }
    // With the bandwidth back, the same service must succeed without a new plug, which shows that
    // the undoing left nothing in the way.
    freeBandwidth();
    EXPECT_EQ(configure(service), kIOReturnSuccess);
    EXPECT_EQ(service->m_uConfigStatus, 0u);
}

// An interface that failed to open is not left bound: the next configuration
// opens it again instead of failing on it for good.
TEST_F(USBConfiguration, InterfaceThatFailedToOpenIsOpenedAgainNextTime) {
    Service* service = start();
    ASSERT_NE(service, nullptr);
    // Selecting interface 0 is refused just once. That single stall already fails the first
    // configuration, and with the script used up the second gets a normal answer.
    m_orvex->scriptRequest(RequestMatch(0x01, 0x0B, 1, 0), {ScriptedReply::stall()});
    EXPECT_EQ(configure(service), kError);
    EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 0u);
    EXPECT_EQ(configure(service), kIOReturnSuccess) << sim::describeRequests(m_orvex->requests());
    EXPECT_EQ(service->m_uConfigStatus, 0u);
    EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 1u);
}

// With no channel counts from the device nothing matches: no configuration
// that would describe no open stream.
TEST_F(USBConfiguration, NoMatchingFormatFailsTheConfiguration) {
    // The scripted request is the one from which the driver learns the channel counts while it
    // starts, so the stalls have to be in place before the plug.
    Service* service = start({}, [](sim::OrvexDevice& d) {
        d.scriptRequest(RequestMatch(kVendorIn, kFirmwareRequest, 0, 0),
                        sim::repeat(ScriptedReply::stall(), 24));
    });
    ASSERT_NE(service, nullptr);
    // Makes sure the stalls outlasted the driver's retries; with a count from the device the rest
    // of the test would prove nothing.
    ASSERT_EQ(service->m_pDevice->mDeviceSpecific.mReadNumOutputs, 0);
    EXPECT_EQ(configure(service), kError);
    EXPECT_EQ(service->m_uConfigStatus, 0xE00002BCu);
    EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 0u);
    // The search for a format comes before the first request, so the failure leaves the device
    // untouched.
    EXPECT_TRUE(exchange().empty()) << sim::describeRequests(m_orvex->requests());
    EXPECT_EQ(service->m_pDevice->m_pcInInterface, nullptr);
}

TEST_F(USBConfiguration, RequestsRefusedWhileTerminatingOrUpdating) {
    Service* service = start();
    ASSERT_NE(service, nullptr);
    // The two reasons are tried one after the other, each flag cleared before the next step, so
    // neither refusal can hide the other.
    service->m_pDevice->mbFirmwareUpdateMode = 1;
    EXPECT_EQ(configure(service), kError);
    EXPECT_TRUE(logged("abort configure - firmware update mode"));
    service->m_pDevice->mbFirmwareUpdateMode = 0;
    service->m_bTerminateRequested = true;
    EXPECT_EQ(configure(service), kError);
    service->m_bTerminateRequested = false;
    EXPECT_TRUE(exchange().empty());
    // The status keeps its starting value: a refused request is not recorded as a failed
    // configuration.
    EXPECT_EQ(service->m_uConfigStatus, 0xE0000001u);
}

// Termination requested while the configuration runs: the request fails but
// what it opened stays recorded, so terminate closes it.
TEST_F(USBConfiguration, TerminationDuringConfigurationLeavesItToTerminate) {
    Service* service = start({}, [](sim::OrvexDevice& d) {
        // The answer to the second interface selection is held back, which leaves time to request
        // termination when part of the configuration is already done.
        d.scriptRequest(RequestMatch(0x01, 0x0B, 1, 1), {ScriptedReply::late(200)});
    });
    ASSERT_NE(service, nullptr);
    // Written by the configuring thread and read by the test, hence atomic. The result is stored
    // before `done`, so once `done` is seen the result is valid.
    std::atomic<bool> done{false};
    std::atomic<IOReturn> result{kIOReturnSuccess};
    sim::startThread([&] {
        result = configure(service);
        done = true;
    });
    // The configuration runs on its own thread because this one has to move the clock. After 100
    // ms it must still be waiting for the late answer, otherwise the flag below would be set too
    // late to matter.
    sim::Clock::advance(100 * sim::kNsPerMs);
    ASSERT_FALSE(done);
    service->m_bTerminateRequested = true;
    // Moves time on in steps of 10 ms, for one simulated second at most, so a configuration that
    // hangs fails the test instead of blocking it. The thread uses this function's variables by
    // reference and must be done before it returns.
    for (int i = 0; i < 100 && !done; ++i) sim::Clock::advance(10 * sim::kNsPerMs);
    ASSERT_TRUE(done);
    EXPECT_EQ(result.load(), kError);
    EXPECT_TRUE(logged("...return because m_bTerminateRequested (2nd)"));
    // The request has failed, yet the block still says configured. Terminate goes by this to
    // decide whether there is a device to close.
    EXPECT_EQ(block(service).cDriverConfigData.bIsConfigured, 1u);
    service->m_bTerminateRequested = false;
    // Emptied so that both log checks below speak only of the unplug: the device must be reset,
    // and terminate must not take it for an unconfigured one.
    sim::KernelLog::clear();
    m_bus->unplug(m_nub);
    EXPECT_TRUE(logged("before m_pUSBDevice->ResetDevice()"));
    EXPECT_FALSE(logged("device is not configured"));
}

// ---- sampling frequency, interfaces, bandwidth and frames

TEST_F(USBConfiguration, SamplingFrequencyOfAnEndpoint) {
    // Full speed is needed here because only there does the product have an isochronous input pipe
    // beside the output one.
    Service* service = start(fullSpeed());
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(configure(service), kIOReturnSuccess);
    KVDevice& d = *service->m_pDevice;
    // 88200 is 0x15888 and 96000 is 0x17700, so their low 16 bits are 0x5888 and 0x7700. Reading
    // either short value gives the full rate, while 44100 and 48000 fit in 16 bits and come back
    // as they are.
    struct Case {
        uint32_t set, read;
    };
    // Devices that answer 16 bits only report these two rates short.
    const Case cases[] = {{44100, 44100}, {0x5888, 88200}, {0x7700, 96000}, {48000, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        // The simulated device refuses rates it was not told to allow, and the two short values
        // are not real sampling rates.
        m_orvex->allowRate(c.set);
        // A null pipe is skipped, so one direction can be set alone.
        EXPECT_TRUE(service->setFrequency(nullptr, d.m_pcOutPipeIsoc, int(c.set)));
        EXPECT_EQ(m_orvex->state().rates.at(0x01), c.set);
        EXPECT_EQ(service->getFrequency(d.m_pcOutPipeIsoc, d.m_pcInPipeIsoc), c.read);
    }
    m_orvex->clearRequests();
    EXPECT_FALSE(service->setFrequency(d.m_pcOutPipeIsoc, nullptr, 192000)) << "refused by the device";
    // The first attempt and its 5 retries make 6 requests, all refused.
    EXPECT_EQ(m_orvex->requests().size(), 6u) << "5 retries";
    // A descriptor without an IOKit pipe has nothing to send through: reading gives 0 and setting
    // fails.
    KVPipeDescriptor unbound(nullptr);
    EXPECT_EQ(service->getFrequency(&unbound, nullptr), 0u);
    EXPECT_FALSE(service->setFrequency(nullptr, &unbound, 44100));
    EXPECT_TRUE(logged("...NoPipe"));
}

TEST_F(USBConfiguration, MatchInterfaceClearsARoleWithoutInterface) {
    Service* service = start();
    ASSERT_NE(service, nullptr);
    // Built by hand with an interface number the product does not have, so the search must come up
    // empty.
    KVInterfaceDescriptor missing(nullptr, nullptr);
    missing.bInterfaceNumber = 7;
    missing.bAlternateSetting = 1;
    // Passed by reference, so matchInterface can clear the caller's role. That keeps later steps
    // from using an interface that was never found, and the second call then sees an absent role.
    KVInterfaceDescriptor* role = &missing;
    EXPECT_FALSE(service->matchInterface(role, true));
    EXPECT_EQ(role, nullptr);
    EXPECT_TRUE(logged("...try with desired alternate"));
    EXPECT_TRUE(service->matchInterface(role, true)) << "an absent role matches nothing and fails nothing";
}

TEST_F(USBConfiguration, BandwidthAndFrames) {
    Service* service = start(fullSpeed());
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(configure(service), kIOReturnSuccess);
    KVDevice& d = *service->m_pDevice;
    // Taken while the product is configured, so its own pipes are already counted.
    const uint32_t free = service->GetFreeBandWidth();
    EXPECT_GT(free, 0u);
    EXPECT_EQ(service->getBandwidth(nullptr), free);
    EXPECT_TRUE(service->setBandwidth(d.m_pcOutPipeIsoc, 276));
    EXPECT_TRUE(service->setBandwidth(d.m_pcInPipeIsoc, 276));
    // The two pipes add up: 276 + 276 = 552. Setting a bandwidth without a pipe fails instead of
    // being skipped.
    EXPECT_EQ(service->GetAllocatedBandWidth(), 552u);
    EXPECT_FALSE(service->setBandwidth(nullptr, 276));

    const uint64_t frame = service->getCurrentFrame();
    EXPECT_NE(frame, Service::kNoBusFrame);
    EXPECT_EQ(frame, m_bus->ioController()->GetFrameNumber());
    IOUSBController* controller = service->mpUSBController;
    // Taking the controller away imitates a lost bus. The frame query then returns its reserved
    // value and marks the bus as lost, and the free bandwidth reads 0. The pointer has to be put
    // back before the fixture takes the service down.
    service->mpUSBController = nullptr;
    EXPECT_EQ(service->getCurrentFrame(), Service::kNoBusFrame);
    EXPECT_EQ(d.mbUSBBusLost, 1);
    EXPECT_EQ(service->GetFreeBandWidth(), 0u);
    service->mpUSBController = controller;
}

}  // namespace
