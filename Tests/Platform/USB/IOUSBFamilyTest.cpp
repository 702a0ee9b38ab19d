// The IOUSBFamily stand-in driven the way a kernel extension drives it:
// matched on the device's nub by a personality, opening the device,
// configuring it, finding and opening interfaces, and moving data on pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBControllerV2.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <IOKit/usb/IOUSBInterface.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "TestDriver.h"

namespace {
// Guards the event list, which is filled from driver callbacks and emptied by the tests, possibly
// on different threads.
std::mutex gEventLock;
std::vector<std::string> gEvents;
// A plain function, as the driver's hook takes a function pointer without context; that is why the
// list is global.
void recordEvent(const char* e) {
    std::lock_guard<std::mutex> g(gEventLock);
    gEvents.push_back(e);
}
}  // namespace

namespace {

using namespace sim;
using sim::usb::Speed;

// Swaps the list out under the lock, so that reading also empties it. Each comparison thus sees
// what happened since the last call, and a call whose result is dropped discards earlier events.
std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> g(gEventLock);
    std::vector<std::string> out;
    out.swap(gEvents);
    return out;
}

// Describes the driver to the catalogue: its class, the provider class it attaches to and the two
// identifiers a device must have. A dictionary retains what is put into it, so each value is
// released right after it is stored; a missing release would show up in the object count in
// TearDown.
void addPersonality() {
    OSDictionary* p = OSDictionary::withCapacity(6);
    auto str = [&](const char* k, const char* v) {
        OSString* s = OSString::withCString(v);
        p->setObject(k, s);
        s->release();
    };
    auto num = [&](const char* k, unsigned v) {
        OSNumber* n = OSNumber::withNumber(v, 32);
        p->setObject(k, n);
        n->release();
    };
    str(kIOClassKey, "USBTestDriver");
    str(kIOProviderClassKey, "IOUSBDevice");
    str(kIOBundleIdentifierKey, "com.example.usbtest");
    // These must equal the identifiers that the simulated device reports, or the driver would not
    // be started when the device is plugged in.
    num("idVendor", 0x6B39);
    num("idProduct", 0x0026);
    sim::KextCatalogue::addPersonality(p);
    p->release();
}

// Sets up a booted IOKit with one driver personality for each test and checks afterwards that
// kernel objects were released. Tests call plug() first, then configure() if they need interfaces,
// then pipe().
class IOUSBFamily : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::bootIOKit();
        sim::KextCatalogue::reset();
        USBTestDriver::onEvent = recordEvent;
        // Drops events left from an earlier test.
        takeEvents();
        // Counted after the boot, so objects that stay for good are in the base figure, and before
        // the personality is added, so that TearDown expects it to be gone again.
        m_objects = sim::liveOSObjects();
        addPersonality();
    }
    void TearDown() override {
        // The bus goes first and takes the device and its driver with it, then the catalogue is
        // emptied, and settling lets remaining threads finish. Counting any sooner could find
        // objects that are still about to be released.
        bus.reset();
        sim::KextCatalogue::reset();
        Clock::settle();
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects left behind";
    }

    // Builds a fresh bus and device and plugs the device into port 1. The speed argument replaces
    // the one in the device options. The nub belongs to the bus, so callers do not release it, and
    // it must not be used after the bus is gone.
    IOUSBDevice* plug(Speed speed = Speed::High, USBBusOptions o = {}, OrvexOptions d = {}) {
        bus = std::make_unique<USBBus>(o);
        d.maxSpeed = speed;
        orvex = std::make_shared<OrvexDevice>(d);
        // Starts as an error, so the check below fails if plug leaves it untouched.
        IOReturn status = kIOReturnError;
        IOUSBDevice* nub = bus->plug(orvex, {1}, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        return nub;
    }

    // The driver's own way in: open, configure, find the interfaces.
    void configure(IOUSBDevice* nub) {
        // An ASSERT in here leaves this function and not the test that called it.
        ASSERT_TRUE(USBTestDriver::current);
        // The last argument says not to match drivers on the interfaces; the test driver opens
        // them itself.
        ASSERT_EQ(nub->SetConfiguration(USBTestDriver::current, 1, false), kIOReturnSuccess);
        // Class 0xFF with subclass, protocol and alternate setting 0, which both interfaces answer
        // to.
        IOUSBFindInterfaceRequest any{0xFF, 0, 0, 0};
        // Null starts the search at the beginning, and passing the interface found continues after
        // it. The first is then used for output and the second for input.
        out = nub->FindNextInterface(nullptr, &any);
        in = out ? nub->FindNextInterface(out, &any) : nullptr;
        ASSERT_TRUE(out && in);
        // Opens straight into the alternate setting given as the argument, here 1. Setting 0 has
        // no endpoints, so a plain open would leave no pipes to work with.
        ASSERT_TRUE(out->open(USBTestDriver::current, kIOUSBInterfaceOpenAlt, reinterpret_cast<void*>(1)));
        ASSERT_TRUE(in->open(USBTestDriver::current, kIOUSBInterfaceOpenAlt, reinterpret_cast<void*>(1)));
    }

    // Searches by the full endpoint address, direction bit included, so 0x83 is not the same as
    // 0x03. Gives null if the current setting has no such endpoint. The pipe is not retained:
    // whoever needs it beyond the life of the interface has to do so.
    IOUSBPipe* pipe(IOUSBInterface* itf, UInt8 address) {
        for (UInt8 i = 0; i < itf->GetNumEndpoints(); ++i)
            if (IOUSBPipe* p = itf->GetPipeObj(i); p && p->GetAddress() == address) return p;
        return nullptr;
    }

    int m_objects = 0;
    // Held here as well as by the bus, so a test can script the device, read what it received and
    // plug it in again.
    std::shared_ptr<OrvexDevice> orvex;
    std::unique_ptr<USBBus> bus;
    // Set by configure() and not retained; configuring again replaces both.
    IOUSBInterface* out = nullptr;
    IOUSBInterface* in = nullptr;
};

TEST_F(IOUSBFamily, PluggingInPublishesTheDeviceAndUnpluggingTerminatesIt) {
    IOUSBDevice* nub = plug();
    ASSERT_TRUE(nub);
    // The driver has already started when plug returns, so no waiting is needed.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(USBTestDriver::current->getProvider(), nub);
    bus->unplug(nub);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"terminated", "stop"}));
    EXPECT_FALSE(USBTestDriver::current);
    // Plugged in again, it is a new nub and the driver starts again.
    IOUSBDevice* again = bus->plug(orvex, {1});
    ASSERT_TRUE(again);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"start"}));
}

TEST_F(IOUSBFamily, TheDeviceAsTheDriverReadsIt) {
    for (Speed speed : {Speed::High, Speed::Full}) {
        SCOPED_TRACE(usb::speedName(speed));
        IOUSBDevice* nub = plug(speed);
        ASSERT_TRUE(nub);
        EXPECT_EQ(nub->GetVendorID(), 0x6B39);
        EXPECT_EQ(nub->GetProductID(), 0x0026);
        EXPECT_EQ(nub->GetDeviceRelease(), 0x0100);
        EXPECT_EQ(nub->GetMaxPacketSize(), 64);
        EXPECT_EQ(nub->GetSpeed(), speed == Speed::High ? kUSBDeviceSpeedHigh : kUSBDeviceSpeedFull);
        EXPECT_EQ(nub->GetNumConfigurations(), 1);
        EXPECT_EQ(nub->GetManufacturerStringIndex(), 1);
        EXPECT_EQ(nub->GetProductStringIndex(), 2);
        EXPECT_EQ(nub->GetSerialNumberStringIndex(), 3);
        EXPECT_NE(nub->GetAddress(), 0);
        OSNumber* location = OSDynamicCast(OSNumber, nub->getProperty("locationID"));
        ASSERT_TRUE(location);
        // Below the leading 0x14 comes one hex digit for each port on the way: port 1 gives 0x141
        // and then zeros.
        EXPECT_EQ(location->unsigned32BitValue(), 0x14100000u);
        char text[256];
        ASSERT_EQ(nub->GetStringDescriptor(1, text, 255, 0x0409), kIOReturnSuccess);
        EXPECT_STREQ(text, "Tembra");
        // Four bytes hold three characters and the terminator.
        ASSERT_EQ(nub->GetStringDescriptor(2, text, 4), kIOReturnSuccess);
        EXPECT_STREQ(text, "Orv");  // cut to the buffer
        // Index 0 is refused by the call itself, while a string the device does not have is asked
        // for and ends in a stall.
        EXPECT_EQ(nub->GetStringDescriptor(0, text, 255), kIOReturnBadArgument);
        EXPECT_EQ(nub->GetStringDescriptor(9, text, 255), kIOUSBPipeStalled);
        std::vector<uint8_t> config(4096);
        ASSERT_EQ(nub->GetConfigurationDescriptor(1, config.data(), 4096), kIOReturnSuccess);
        EXPECT_EQ(config[1], kUSBConfDesc);
        // The total length is stored with its low byte first. The shift binds tighter than the
        // "|", so no parentheses are needed. The length depends on the speed.
        EXPECT_EQ(config[2] | config[3] << 8, speed == Speed::High ? 80 : 73);
        // This call goes by the configuration's value, which starts at 1, while the next one goes
        // by index from 0: value 1 and index 0 are the same configuration.
        EXPECT_EQ(nub->GetConfigurationDescriptor(2, config.data(), 4096), kIOUSBConfigNotFound);
        const IOUSBConfigurationDescriptor* full = nub->GetFullConfigurationDescriptor(0);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->bConfigurationValue, 1);
        EXPECT_FALSE(nub->GetFullConfigurationDescriptor(1));
        // Takes the first bus down before the next round; plug() would otherwise build the second
        // one while the first still existed.
        bus.reset();
    }
}

TEST_F(IOUSBFamily, TheBusAndItsPlane) {
    USBBusOptions o;
    IOUSBDevice* nub = plug(Speed::High, o);
    IOUSBController* controller = nub->GetBus();
    ASSERT_TRUE(controller);
    IOUSBControllerV2* v2 = OSDynamicCast(IOUSBControllerV2, controller);
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->GetBandwidthAvailable(), 6144u);
    uint64_t frame = controller->GetFrameNumber();
    Clock::advance(3 * kNsPerMs);
    EXPECT_EQ(controller->GetFrameNumber(), frame + 3);
    // The frame number is the machine's time in whole milliseconds, so advancing by 3 ms adds
    // exactly 3.
    EXPECT_EQ(controller->GetFrameNumber(), Clock::now() / kNsPerMs);
    // device -> root hub -> controller in the USB plane; the hubs answer as hubs.
    const IORegistryPlane* plane = IORegistryEntry::getPlane(kIOUSBPlane);
    ASSERT_TRUE(plane);
    int hubs = 0;
    IORegistryEntry* e = nub;
    // Climbs as long as the entry is a USB device. The controller is not one, so the loop ends
    // with e on it.
    for (IOUSBDevice* d; (d = OSDynamicCast(IOUSBDevice, e)); e = e->getParentEntry(plane)) {
        uint8_t descriptor[18] = {};
        // A standard device-to-host request. The descriptor type goes into the high byte of the
        // value, and the low byte is the index 0.
        IOUSBDevRequest req{0x80, kUSBRqGetDescriptor, kUSBDeviceDesc << 8, 0, 18, descriptor, 0};
        ASSERT_EQ(d->DeviceRequest(&req), kIOReturnSuccess);
        // Byte 4 of a device descriptor is the device class.
        if (descriptor[4] == kUSBHubClass) ++hubs;
    }
    EXPECT_EQ(e, controller);
    // One hub on the way, the root hub; the device itself does not count.
    EXPECT_EQ(hubs, 1);
    // Behind an external hub.
    bus->unplug(nub);
    ASSERT_TRUE(bus->plugHub({2}, 4));
    // The path reads from the root: port 3 of the hub that sits on port 2.
    IOUSBDevice* behind = bus->plug(orvex, {2, 3});
    ASSERT_TRUE(behind);
    OSNumber* location = OSDynamicCast(OSNumber, behind->getProperty("locationID"));
    // Two ports deep, so two digits follow the 0x14: 2 and 3.
    EXPECT_EQ(location->unsigned32BitValue(), 0x14230000u);
    hubs = 0;
    for (e = behind; OSDynamicCast(IOUSBDevice, e); e = e->getParentEntry(plane))
        if (OSDynamicCast(IOUSBDevice, e)->GetDeviceClass() == kUSBHubClass) ++hubs;
    // The root hub and the external one.
    EXPECT_EQ(hubs, 2);
    // Unplugging the hub takes the device with it.
    takeEvents();
    // The explicit vector names a position on the bus instead of a nub.
    bus->unplug(std::vector<uint8_t>{2});
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"terminated", "stop"}));
}

TEST_F(IOUSBFamily, APlainControllerIsNotAV2One) {
    USBBusOptions o;
    o.controllerV2 = false;
    IOUSBDevice* nub = plug(Speed::High, o);
    // A driver tells the two kinds apart by this cast, so the plain controller must fail it and
    // still pass as the base class.
    EXPECT_FALSE(OSDynamicCast(IOUSBControllerV2, nub->GetBus()));
    EXPECT_TRUE(OSDynamicCast(IOUSBController, nub->GetBus()));
}

TEST_F(IOUSBFamily, DeviceRequestsSyncAsyncTimeOutsAndStalls) {
    IOUSBDevice* nub = plug();
    uint8_t version[8] = {};
    // 0xC0 marks a vendor request to the device that returns data, here up to 8 bytes.
    IOUSBDevRequest req{0xC0, 0x56, 0, 0, 8, version, 0};
    // The two numbers are time limits in milliseconds: 100 without data, 500 for the whole
    // request.
    ASSERT_EQ(nub->DeviceRequest(&req, 100, 500), kIOReturnSuccess);
    EXPECT_EQ(req.wLenDone, 8u);
    EXPECT_EQ(version[1], 1);
    // Asynchronous: on a completion thread, with what remained.
    struct Done {
        // The counter is raised last in the callback and read first by the test, so the plain
        // fields are complete once it shows 1.
        std::atomic<int> calls{0};
        IOReturn status = 0;
        UInt32 remaining = 0;
        bool onCompletionThread = false;
    } done;
    IOUSBCompletion c{&done,
                      [](void* target, void*, IOReturn status, UInt32 remaining) {
                          auto* d = static_cast<Done*>(target);
                          d->status = status;
                          d->remaining = remaining;
                          d->onCompletionThread = sim::usb::HostController::onCompletionThread();
                          ++d->calls;
                      },
                      nullptr};
    // Five of the eight bytes arrive: the completion reports the remaining 3, and the request
    // itself holds the 5 that were done.
    orvex->scriptRequest({0xC0, 0x56}, {ScriptedReply::shortReply(5)});
    // With a completion the call returns before the transfer, so req, the buffer and done must
    // stay alive until the frames below have run.
    ASSERT_EQ(nub->DeviceRequest(&req, 100, 500, &c), kIOReturnSuccess);
    bus->runFrames(2);
    ASSERT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status, kIOReturnSuccess);
    EXPECT_EQ(done.remaining, 3u);
    EXPECT_EQ(req.wLenDone, 5u);
    EXPECT_TRUE(done.onCompletionThread);
    // A device that does not answer: the no-data time-out ends the request.
    orvex->scriptRequest({0xC0, 0x56}, {ScriptedReply::timeout()});
    uint64_t t0 = Clock::now();
    EXPECT_EQ(nub->DeviceRequest(&req, 100, 500), kIOUSBTransactionTimeout);
    // The end must lie at 100 ms, with less than 2 ms of slack for the frame grid. The 500 ms
    // limit plays no part, since no data came.
    EXPECT_GE(Clock::now() - t0, 100 * kNsPerMs);
    EXPECT_LT(Clock::now() - t0, 102 * kNsPerMs);
    // A stall, cleared the way a driver clears it; pipe zero needs no request for it.
    orvex->scriptRequest({0xC0, 0x56}, {ScriptedReply::stall()});
    EXPECT_EQ(nub->DeviceRequest(&req, 100, 500), kIOUSBPipeStalled);
    // Counted before the stall is cleared, because for another endpoint this call would send a
    // request to the device.
    size_t logged = orvex->requests().size();
    EXPECT_EQ(nub->GetPipeZero()->ClearPipeStall(true), kIOReturnSuccess);
    EXPECT_EQ(orvex->requests().size(), logged);
    EXPECT_EQ(nub->DeviceRequest(&req, 100, 500), kIOReturnSuccess);
    auto log = orvex->requests();
    // The two earlier successes are not in this number: the count starts anew after a success.
    EXPECT_EQ(log.back().attempt, 3u);  // after the time-out and the stall of the same request
    // Eight bytes asked for without a buffer: refused as an argument.
    IOUSBDevRequest bad{0xC0, 0x56, 0, 0, 8, nullptr, 0};
    EXPECT_EQ(nub->DeviceRequest(&bad), kIOReturnBadArgument);
}

TEST_F(IOUSBFamily, ConfigurationAndInterfaces) {
    IOUSBDevice* nub = plug();
    IOUSBFindInterfaceRequest any{0xFF, 0, 0, 0};
    EXPECT_FALSE(nub->FindNextInterface(nullptr, &any));  // not configured yet
    // Only the holder of the device may configure it.
    EXPECT_EQ(nub->SetConfiguration(nub, 1), kIOReturnExclusiveAccess);
    configure(nub);
    UInt8 value = 0;
    ASSERT_EQ(nub->GetConfiguration(&value), kIOReturnSuccess);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(out->GetInterfaceNumber(), 0);
    EXPECT_EQ(in->GetInterfaceNumber(), 1);
    EXPECT_EQ(out->GetDevice(), nub);
    // Nothing follows the second interface, so there are exactly two that match.
    EXPECT_FALSE(nub->FindNextInterface(in, &any));
    IOUSBFindInterfaceRequest audio{1, 2, 0, 0};
    EXPECT_FALSE(nub->FindNextInterface(nullptr, &audio));
    // The alternate setting is part of the match, and the answer is the same interface object, not
    // one for each setting.
    IOUSBFindInterfaceRequest alt1{0xFF, 0, 0, 1};
    EXPECT_EQ(nub->FindNextInterface(nullptr, &alt1), out);
    // The other fields accept anything, so the missing setting 2 is what makes this search fail.
    IOUSBFindInterfaceRequest alt2{kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                   kIOUSBFindInterfaceDontCare, 2};
    EXPECT_FALSE(nub->FindNextInterface(nullptr, &alt2));

    // Opened into alternate 1: its endpoints are pipes, in descriptor order.
    EXPECT_EQ(out->GetAlternateSetting(), 1);
    ASSERT_EQ(out->GetNumEndpoints(), 3);
    struct {
        UInt8 address, direction, type;
    } expected[] = {{0x01, kUSBOut, kUSBIsoc}, {0x02, kUSBOut, kUSBBulk}, {0x83, kUSBIn, kUSBInterrupt}};
    for (UInt8 i = 0; i < 3; ++i) {
        IOUSBPipe* p = out->GetPipeObj(i);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->GetAddress(), expected[i].address);
        EXPECT_EQ(p->GetDirection(), expected[i].direction);
        EXPECT_EQ(p->GetType(), expected[i].type);
        // The low four bits are the number and the top bit is the direction: 0x83 is endpoint 3,
        // inbound.
        EXPECT_EQ(p->GetEndpointNumber(), expected[i].address & 0x0F);
    }
    EXPECT_FALSE(out->GetPipeObj(3));
    EXPECT_EQ(nub->GetPipeZero()->GetDirection(), kUSBAnyDirn);
    // Read from the device's side, which proves that the choice of setting reached it and was not
    // just noted by the host.
    auto state = orvex->state();
    EXPECT_EQ(state.alternates.at(0), 1);
    EXPECT_EQ(state.alternates.at(1), 1);
    // Another client cannot take an open interface, nor configure under it.
    EXPECT_FALSE(out->open(nub));
    // The driver is the rightful holder, but its interfaces are open and would lose their pipes,
    // so even it must wait.
    EXPECT_EQ(nub->SetConfiguration(USBTestDriver::current, 1), kIOReturnBusy);
    EXPECT_EQ(out->SetAlternateInterface(USBTestDriver::current, 5), kIOUSBInterfaceNotFound);
    // Closing takes the pipes away; opening plainly keeps the setting.
    out->close(USBTestDriver::current);
    EXPECT_FALSE(out->GetPipeObj(0));
    ASSERT_TRUE(out->open(USBTestDriver::current));
    EXPECT_TRUE(out->GetPipeObj(0));
    EXPECT_EQ(out->SetAlternateInterface(USBTestDriver::current, 0), kIOReturnSuccess);
    // Setting 0 carries no endpoints, so the pipes of setting 1 are gone although the interface
    // stays open.
    EXPECT_EQ(out->GetNumEndpoints(), 0);
    EXPECT_FALSE(out->GetPipeObj(0));
}

TEST_F(IOUSBFamily, IsochronousWriteFillsTheFrameListAtItsFrames) {
    IOUSBDevice* nub = plug();
    configure(nub);
    IOUSBPipe* p = pipe(out, 0x01);
    ASSERT_TRUE(p);
    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
        kernel_task, kIOMemoryPhysicallyContiguous, 32768, 0xFFFFFFFF);
    ASSERT_TRUE(buffer);
    IOUSBLowLatencyIsocFrame frames[32];
    // Status, bytes requested, bytes done and time stamp: each of the 32 entries asks for 36
    // bytes.
    for (auto& f : frames) f = {0, 36, 0, 0};
    struct Done {
        std::atomic<int> calls{0};
        IOReturn status = -1;
        IOUSBLowLatencyIsocFrame* frames = nullptr;
    } done;
    IOUSBLowLatencyIsocCompletion c{&done,
                                    [](void* target, void*, IOReturn status, IOUSBLowLatencyIsocFrame* f) {
                                        auto* d = static_cast<Done*>(target);
                                        d->status = status;
                                        d->frames = f;
                                        ++d->calls;
                                    },
                                    nullptr};
    const UInt64 now = nub->GetBus()->GetFrameNumber();
    // The current frame has already begun, so a write that starts in it comes too late.
    EXPECT_EQ(p->Write(buffer, now, 32, frames, &c, 4), kIOReturnIsoTooOld);
    // Far enough ahead to leave time for filling the buffer after the write has been submitted.
    const UInt64 start = now + 50;
    ASSERT_EQ(p->Write(buffer, start, 32, frames, &c, 4), kIOReturnSuccess);
    // The buffer is filled after the submission, before the bus gets there.
    bus->runToFrame(start - 1);
    memset(buffer->getBytesNoCopy(), 0x33, 32 * 36);
    // At high speed a frame holds eight transactions, so 32 of them take four frames, start to
    // start + 3, and are finished here.
    bus->runToFrame(start + 4);
    ASSERT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status, kIOReturnSuccess);
    EXPECT_EQ(done.frames, frames);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(frames[i].frStatus, kIOReturnSuccess);
        EXPECT_EQ(frames[i].frActCount, 36);
        // Entry i belongs to frame i / 8 and, within it, to the slot i % 8 of 125 us. Entry 13 is
        // thus due in frame start + 1, 625 us after that frame begins.
        uint64_t at = (start + uint64_t(i / 8)) * kNsPerMs + uint64_t(i % 8) * 125 * kNsPerUs;
        EXPECT_EQ(frames[i].frTimeStamp, Clock::ticksFromNs(at));
    }
    auto got = orvex->received(0x01);
    ASSERT_EQ(got.size(), 32u);
    // The bytes written after the submission arrived, so the buffer is read when the bus gets to
    // it and not copied beforehand.
    EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(36, 0x33));
    EXPECT_EQ(got[0].frame, start);
    // An abort completes what is pending with kIOReturnAborted, on a completion thread.
    ASSERT_EQ(p->Write(buffer, start + 10, 32, frames, &c, 4), kIOReturnSuccess);
    ASSERT_EQ(p->Abort(), kIOReturnSuccess);
    // Abort does not run the completion itself; settling gives the completion thread its turn
    // before the count is checked.
    Clock::settle();
    EXPECT_EQ(done.calls.load(), 2);
    EXPECT_EQ(done.status, kIOReturnAborted);
    EXPECT_EQ(frames[0].frStatus, kIOReturnAborted);
    buffer->release();
}

TEST_F(IOUSBFamily, BulkAndInterruptTransfers) {
    // The transfers here use both interfaces: the bulk input is on the second one, while the
    // interrupt input and the bulk output are on the first.
    IOUSBDevice* nub = plug();
    configure(nub);
    IOUSBPipe* bulkIn = pipe(in, 0x84);
    IOUSBPipe* midiIn = pipe(out, 0x83);
    IOUSBPipe* midiOut = pipe(out, 0x02);
    ASSERT_TRUE(bulkIn && midiIn && midiOut);
    IOBufferMemoryDescriptor* big =
        IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, 32768, 4096);
    IOBufferMemoryDescriptor* small = IOBufferMemoryDescriptor::withCapacity(512, kIODirectionInOut);
    struct Done {
        std::atomic<int> calls{0};
        IOReturn status = -1;
        UInt32 remaining = 0;
        AbsoluteTime stamp = 0;
    } done;
    // This form of completion also passes the time of the transfer, in ticks of absolute time.
    IOUSBCompletionWithTimeStamp stamped{
        &done,
        [](void* target, void*, IOReturn status, UInt32 remaining, AbsoluteTime t) {
            auto* d = static_cast<Done*>(target);
            d->status = status;
            d->remaining = remaining;
            d->stamp = t;
            ++d->calls;
        },
        nullptr};
    ASSERT_EQ(bulkIn->Read(big, 50, 50, 32768, &stamped), kIOReturnSuccess);
    // Ten frames are enough for the 32768 bytes, and they lie within the 50 ms limits of the read.
    bus->runFrames(10);
    ASSERT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status, kIOReturnSuccess);
    EXPECT_EQ(done.remaining, 0u);
    EXPECT_GT(done.stamp, 0u);
    // The stamp may lie before the present, as the frames have run on since, but not after it.
    EXPECT_LE(done.stamp, Clock::ticksFromNs(Clock::now()));
    // A read longer than its buffer, or against the pipe's direction, is refused.
    EXPECT_EQ(bulkIn->Read(small, 0, 0, 1024, &stamped), kIOReturnBadArgument);
    EXPECT_EQ(midiOut->Read(small, 0, 0, 42), kIOReturnBadArgument);
    // Interrupt IN, synchronous: what the device has queued.
    orvex->queueInPacket(0x83, {0xF0, 0x01, 0xF7});
    IOByteCount got = 0;
    // The cast picks one of the overloads, as a bare null would fit more than one. Without a
    // completion the call waits for the transfer and reports the bytes through got.
    EXPECT_EQ(midiIn->Read(small, 0, 0, 42, static_cast<IOUSBCompletion*>(nullptr), &got), kIOReturnSuccess);
    // A short packet ends the read with success, well below the 42 bytes asked for.
    EXPECT_EQ(got, 3u);
    // Bulk OUT of a 42-byte packet.
    memset(small->getBytesNoCopy(), 0xFD, 42);
    EXPECT_EQ(midiOut->Write(small, 500, 500, 42), kIOReturnSuccess);
    ASSERT_EQ(orvex->received(0x02).size(), 1u);
    EXPECT_EQ(orvex->received(0x02)[0].bytes.size(), 42u);
    // A stalled endpoint, cleared with the device request.
    orvex->scriptEndpoint(0x83, EndpointFault::stall());
    EXPECT_EQ(midiIn->Read(small, 0, 0, 42, static_cast<IOUSBCompletion*>(nullptr), &got), kIOUSBPipeStalled);
    ASSERT_EQ(midiIn->ClearPipeStall(true), kIOReturnSuccess);
    // The standard request to clear a feature, 1, sent to an endpoint, 0x02: feature 0 is the
    // halt, and the index names endpoint 0x83. No data follows.
    EXPECT_EQ(orvex->requests().back().setup, (usb::SetupPacket{0x02, 1, 0, 0x83, 0}));
    orvex->queueInPacket(0x83, {1});
    EXPECT_EQ(midiIn->Read(small, 0, 0, 42, static_cast<IOUSBCompletion*>(nullptr), &got), kIOReturnSuccess);
    // Bandwidth of a periodic pipe.
    IOUSBPipe* feedback = pipe(in, 0x85);
    ASSERT_TRUE(feedback);
    UInt32 before = nub->GetBus()->GetBandwidthAvailable();
    EXPECT_EQ(feedback->SetPipePolicy(3, 0), kIOReturnSuccess);
    // Cutting the reserved packet size from 64 to 3 bytes gives 61 back to the bus. A size of 65
    // is above what the endpoint declares and is refused.
    EXPECT_EQ(nub->GetBus()->GetBandwidthAvailable(), before + 61);
    EXPECT_EQ(feedback->SetPipePolicy(65, 0), kIOReturnBadArgument);
    big->release();
    small->release();
}

TEST_F(IOUSBFamily, ResetForgetsTheConfiguration) {
    IOUSBDevice* nub = plug();
    configure(nub);
    out->close(USBTestDriver::current);
    in->close(USBTestDriver::current);
    takeEvents();
    ASSERT_EQ(nub->ResetDevice(), kIOReturnSuccess);
    // The driver is told about the reset but neither stopped nor started, so the nub stays the
    // same.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"port reset"}));
    EXPECT_EQ(orvex->state().resets, 1u);
    // Starts as a value that the device does not use, so the 0 below must come from the call.
    UInt8 value = 9;
    ASSERT_EQ(nub->GetConfiguration(&value), kIOReturnSuccess);
    EXPECT_EQ(value, 0);
    IOUSBFindInterfaceRequest any{0xFF, 0, 0, 0};
    EXPECT_FALSE(nub->FindNextInterface(nullptr, &any));
    // Finds the interfaces afresh and replaces the pointers from before the reset.
    configure(nub);  // set again, it works as before
}

TEST_F(IOUSBFamily, ReEnumerationPublishesANewDevice) {
    IOUSBDevice* nub = plug();
    takeEvents();
    ASSERT_EQ(nub->ReEnumerateDevice(0), kIOReturnSuccess);
    // The call returns before the device has left and come back; this gives the bus time for both.
    Clock::advance(200 * kNsPerMs);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"terminated", "stop", "start"}));
    EXPECT_EQ(orvex->state().connects, 2u);
    // The first nub has been terminated, so the device is looked up by its port.
    IOUSBDevice* again = bus->deviceAt({1});
    ASSERT_TRUE(again);
    EXPECT_EQ(USBTestDriver::current->getProvider(), again);
}

TEST_F(IOUSBFamily, ADeviceThatLeavesMidStreamIsTerminated) {
    IOUSBDevice* nub = plug();
    configure(nub);
    IOUSBPipe* p = pipe(out, 0x01);
    ASSERT_TRUE(p);
    p->retain();  // the interface goes with the device; the driver keeps its pipe
    // Exactly the size of 32 entries of 36 bytes, 1152 in total.
    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withCapacity(32 * 36, kIODirectionOut, true);
    IOUSBLowLatencyIsocFrame frames[32];
    for (auto& f : frames) f = {0, 36, 0, 0};
    std::atomic<IOReturn> status{0};
    IOUSBLowLatencyIsocCompletion c{&status,
                                    [](void* target, void*, IOReturn s, IOUSBLowLatencyIsocFrame*) {
                                        static_cast<std::atomic<IOReturn>*>(target)->store(s);
                                    },
                                    nullptr};
    // Ten transactions pass and the next one takes the device off the bus, in the second frame of
    // the write.
    orvex->scriptEndpoint(0x01, EndpointFault::unplug().skip(10));
    takeEvents();
    UInt64 start = nub->GetBus()->GetFrameNumber() + 5;
    ASSERT_EQ(p->Write(buffer, start, 32, frames, &c, 4), kIOReturnSuccess);
    bus->runToFrame(start + 10);
    EXPECT_EQ(status.load(), kIOReturnNotResponding);
    // The last entry was not reached before the device left, yet it carries the error too, so a
    // driver can rely on the status of the whole list.
    EXPECT_EQ(frames[31].frStatus, kIOReturnNotResponding);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"terminated", "stop"}));
    EXPECT_FALSE(bus->deviceAt({1}));
    // The retained pipe is still a valid object, but it is closed and takes no more transfers.
    EXPECT_EQ(p->Write(buffer, start + 20, 32, frames, &c, 4), kIOReturnNotOpen);
    // Gives back the reference taken above, after the last use of the pipe; TearDown would
    // otherwise count it as left behind.
    p->release();
    buffer->release();
}

}  // namespace
