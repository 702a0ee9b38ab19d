// The kernel service's life cycle, driven as IOKit drives it: the simulated
// Orvex is plugged into the simulated bus, the catalogue matches the
// extension's personality and starts the service; unplugging terminates and
// frees it.
#include <gtest/gtest.h>

#include <DriverData.h>
#include <IOKit/pwr_mgt/RootDomain.h>
#include <cstdio>

#include "ServiceFixture.h"

namespace {

// Checks the service from outside, through kernel log lines, its public fields and what the
// simulated device recorded. Tests take one of two paths: after loadExtension() the catalogue
// creates and starts the service, which serviceOn() then looks up on the nub; without it,
// newService(), attach() and start() are called by hand, so no matched service competes for the
// device. The log, the allocation failures and the count of power-registered drivers are shared
// state. A test therefore clears the log just before the step it measures, and sets up a failure
// before the call that is meant to hit it.
class KernelService : public ServiceFixture {};

TEST_F(KernelService, PluggingInStartsTheServiceAndUnpluggingFreesIt) {
    loadExtension();
    IOUSBDevice* nub = plug();
    KVKernelDeviceTEMBRAORVEX* service = serviceOn(nub);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(logged("start KVKernelDeviceTEMBRAORVEX v3.2.0 success"));
    EXPECT_FALSE(logged("failed. reason"));

    // Published under its class name, holding the device open, registered for power.
    OSDictionary* matching = IOService::serviceMatching("KVKernelDeviceTEMBRAORVEX");
    OSIterator* found = IOService::getMatchingServices(matching);
    matching->release();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getNextObject(), service);
    found->release();
    // Asking isOpen() with the service as argument checks who holds the device, which a plain
    // isOpen() would not tell.
    EXPECT_TRUE(nub->isOpen(service));
    EXPECT_TRUE(service->m_bPMRegistered);
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 1u);
    EXPECT_EQ(service->m_uConfigStatus, 0xE0000001u);

    OSString* uid = OSDynamicCast(OSString, service->getProperty("deviceUID"));
    ASSERT_NE(uid, nullptr);
    // rfind with start position 0 can match at the very beginning or not at all, so 0 means the
    // UID starts with this prefix and any other text gives npos.
    EXPECT_EQ(std::string(uid->getCStringNoCopy()).rfind("CH -", 0), 0u);
    EXPECT_TRUE(logged(std::string("deviceUID ") + uid->getCStringNoCopy() + " Success"));

    // The device object knows the product and its configuration.
    KVDevice* device = service->m_pDevice;
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->mDevDesc.isDevice(0x6B39, 0x0026, 0xFFFF));
    EXPECT_TRUE(device->isZentropeCompatible());
    EXPECT_TRUE(device->isKorvaneBulkInIsocOutDevice());  // high speed
    EXPECT_EQ(device->getCountConfigurationDescriptors(), 1);
    EXPECT_EQ(device->getAPIDeviceInfoPtr()->m_uNumConfigurations, 1);
    EXPECT_EQ(device->mNumHubs, 0u);
    EXPECT_EQ(device->KT580Registers[2], 0xFFFF);
    EXPECT_TRUE(logged("no Qualdo"));
    EXPECT_TRUE(logged("...1 HUB(s) in path detected (including root hub)"));
    EXPECT_TRUE(logged("USB: Start SetConfiguration Number  0x1"));
    EXPECT_TRUE(logged("USB: m_pUSBDevice->SetConfiguration returned 0x0"));
    EXPECT_EQ(m_orvex->state().configuration, 1);

    EXPECT_TRUE(logged("WQ::InitializeSM [MIDI] vendor=6B39 product=0026"));
    EXPECT_NE(device->mpMidiDevice, nullptr);
    // The real-time thread runs, with no service until a stream starts.
    EXPECT_NE(device->mRTThread.handle(), nullptr);
    EXPECT_EQ(device->mRTThread.getService(), nullptr);

    // The exact counts below are for the teardown alone, so lines from the start must go first.
    // Unplugging destroys the service and its device object: after it, the checks use the log and
    // the power count and no longer read through service or device.
    sim::KernelLog::clear();
    m_bus->unplug(nub);
    EXPECT_TRUE(logged("ENTER terminate KVKernelDeviceTEMBRAORVEX v3.2.0"));
    EXPECT_TRUE(logged("EXIT terminate KVKernelDeviceTEMBRAORVEX v3.2.0"));
    EXPECT_TRUE(logged("close usb"));
    EXPECT_TRUE(logged("release usb"));
    EXPECT_TRUE(logged("+KVDevice::~KVDevice"));
    EXPECT_EQ(loggedCount("+KVDevice::stopStreaming"), 1u);
    EXPECT_EQ(loggedCount("KVDevice::terminateBulkRqBs()"), 2u);
    EXPECT_TRUE(logged("void KVDevice::terminate()"));
    EXPECT_TRUE(logged("Terminate mcDriverSharedMemory"));
    EXPECT_TRUE(logged("KVDevice::terminateIsocRBs()"));
    EXPECT_TRUE(logged("Terminate mpMidiDevice"));
    // The service's terminate ends the thread; the device's destruction and
    // its terminate find none.
    sim::Clock::settle();
    EXPECT_EQ(loggedCount("KeThread::term ENTER"), 3u);
    // Of the three entries into term counted above, one finds a running thread, and the thread
    // function leaves once. A second "must end thread" would mean that the handle was not cleared
    // after the first end.
    EXPECT_EQ(loggedCount("...must end thread"), 1u);
    EXPECT_EQ(loggedCount("KeThread_IOThreadFunc EXIT"), 1u);
    EXPECT_EQ(loggedCount("+KVKernelDeviceTEMBRAORVEX::unconfigureDevice"), 1u);
    EXPECT_TRUE(logged("device is not configured"));
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u);
}

TEST_F(KernelService, TheBundleNamesItsModuleAndVersion) {
    loadExtension();
    std::vector<std::string> bundles = sim::KextCatalogue::loadedBundles();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0], "com.tembra.orvex.usb");
    // Another product of the maker is not matched.
    sim::OrvexOptions other;
    // The vendor stays as it was and the product moves from 0x0026 to 0x0027, so a match on the
    // vendor alone would start a service here and fail the test.
    other.customize = [](sim::usb::Speed, sim::DeviceModel& model) { model.device.idProduct = 0x0027; };
    EXPECT_EQ(serviceOn(plug(other)), nullptr);
}

TEST_F(KernelService, FullSpeedProduct) {
    loadExtension();
    sim::OrvexOptions fullSpeed;
    fullSpeed.maxSpeed = sim::usb::Speed::Full;
    KVKernelDeviceTEMBRAORVEX* service = serviceOn(plug(fullSpeed));
    ASSERT_NE(service, nullptr);
    // The same query is true for the high-speed product in the first test, so the answer depends
    // on the speed the device runs at and not on its product number.
    EXPECT_FALSE(service->m_pDevice->isKorvaneBulkInIsocOutDevice());
    EXPECT_TRUE(service->m_pDevice->isZentropeCompatibleWithRawMidi());
}

TEST_F(KernelService, DeviceBehindOneHub) {
    loadExtension();
    ASSERT_NE(m_bus->plugHub({1}, 4), nullptr);
    // The path {1, 3} is port 3 of the hub on root port 1, so that hub has to be plugged first.
    // The two numbers below differ by the root hub: mNumHubs counts 1 where the log says 2, just
    // as a device plugged directly gives 0 and 1.
    KVKernelDeviceTEMBRAORVEX* service = serviceOn(plug({}, {1, 3}));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->m_pDevice->mNumHubs, 1u);
    EXPECT_TRUE(logged("...2 HUB(s) in path detected (including root hub)"));
}

TEST_F(KernelService, ProbeAddsOneHundredToPositiveScores) {
    IOUSBDevice* nub = plug();
    KVKernelDeviceTEMBRAORVEX* service = newService();
    // The first element names the pair type, which lets the others be plain braces. The values sit
    // around the boundary: 0 and -5 come back unchanged, while 1 becomes 101, so the bonus needs a
    // score strictly above zero.
    for (auto [given, expected] : {std::pair{0, 0}, {-5, -5}, {1, 101}, {20000, 20100}}) {
        SInt32 score = given;
        EXPECT_EQ(service->probe(nub, &score), service);
        EXPECT_EQ(score, expected) << given;
    }
    // The score pointer is optional: a null one must not be written through, and the probe still
    // succeeds.
    EXPECT_EQ(service->probe(nub, nullptr), service);
    service->release();
}

// Each way start can fail: the reason is logged, what start took is given
// back, and the service is no longer registered for power changes.
TEST_F(KernelService, StartFailuresReleaseWhatStartTook) {
    struct Case {
        const char* reason;
        // A case provokes its failure either here, by making an allocation of a given size fail,
        // or through the device options below; the unused one stays empty.
        void (*arrange)(ServiceFixture&);
        sim::OrvexOptions device;
    };
    sim::OrvexOptions noConfigurations;
    noConfigurations.customize = [](sim::usb::Speed, sim::DeviceModel& model) {
        model.device.bNumConfigurations = 0;
    };
    // Its one configuration descriptor is no configuration descriptor.
    sim::OrvexOptions unreadableConfiguration;
    unreadableConfiguration.customize = [](sim::usb::Speed, sim::DeviceModel& model) {
        model.rawConfigurations[0] = {9, 4, 9, 0, 0, 1, 0, 0x80, 50};
    };
    const Case cases[] = {
        {"m_pDevice->onServiceStart() failed",
         [](ServiceFixture&) { sim::KernelAlloc::failSize(sizeof(DriverData), 1); },
         {}},
        {"usbLoadConfigurations failed", [](ServiceFixture&) {}, unreadableConfiguration},
        {"buildInternalAPIDeviceInfo is NULL",
         [](ServiceFixture&) { sim::KernelAlloc::failSize(sizeof(APIDeviceInfo), 1); },
         {}},
        {"m_uNumConfigurations < 1", [](ServiceFixture&) {}, noConfigurations},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        // The loop loads the extension anew for each case, so the catalogue is emptied first. The
        // log is cleared as well, since a reason left by the case before could satisfy a check
        // here.
        sim::KextCatalogue::reset();
        sim::KernelLog::clear();
        // This has to precede plug(): with the extension loaded, start runs during plugging, and a
        // failure set up afterwards would come too late.
        k.arrange(*this);
        loadExtension();
        IOUSBDevice* nub = plug(k.device);
        ASSERT_NE(nub, nullptr);
        EXPECT_TRUE(logged(std::string("start KVKernelDeviceTEMBRAORVEX v3.2.0 failed. reason:") + k.reason));
        EXPECT_EQ(serviceOn(nub), nullptr);
        EXPECT_FALSE(nub->isOpen());
        EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u);
        // A failed start is not stopped: the service is freed with nothing of it left.
        EXPECT_TRUE(logged("+KVKernelDeviceTEMBRAORVEX::free"));
        m_bus->unplug(nub);
        // Drops an allocation failure that may still be pending, so that it cannot hit the next
        // case.
        sim::KernelAlloc::reset();
    }
}

// The reasons IOKit's own matching never gets to: the service is driven by hand.
TEST_F(KernelService, StartFailuresOnAProviderByHand) {
    // One nub serves all the cases, and the extension is not loaded. Each failed start must
    // therefore leave the device closed, or the next case would begin with it held.
    IOUSBDevice* nub = plug();
    struct Case {
        const char* reason;
        // The provider is passed by reference so that a case can replace it: the first one hands
        // start the service root, which is no USB device.
        void (*arrange)(KVKernelDeviceTEMBRAORVEX*, IOService*&);
    };
    const Case cases[] = {
        {"no usb device",
         [](KVKernelDeviceTEMBRAORVEX*, IOService*& provider) { provider = IOService::getServiceRoot(); }},
        {"m_pDevice is NULL",
         [](KVKernelDeviceTEMBRAORVEX* s, IOService*&) {
             delete s->m_pDevice;
             // The pointer is cleared along with the delete, because start tests it for null and
             // would otherwise go on with a freed object.
             s->m_pDevice = nullptr;
         }},
        // A termination requested before start stops the device's own control
        // requests, so start already ends at the device start.
        {"m_pDevice->onServiceStart() failed",
         [](KVKernelDeviceTEMBRAORVEX* s, IOService*&) { s->m_bTerminateRequested = true; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        sim::KernelLog::clear();
        KVKernelDeviceTEMBRAORVEX* service = newService();
        IOService* provider = nub;
        k.arrange(service, provider);
        EXPECT_FALSE(service->start(provider));
        EXPECT_TRUE(logged(std::string("start KVKernelDeviceTEMBRAORVEX v3.2.0 failed. reason:") + k.reason));
        // newService() already brings a device object, so a null pointer here shows that the
        // failed start disposed of it, along with the references to the USB device and its
        // controller.
        EXPECT_EQ(service->m_pDevice, nullptr);
        EXPECT_EQ(service->m_pUSBDevice, nullptr);
        EXPECT_EQ(service->mpUSBController, nullptr);
        EXPECT_FALSE(service->m_bPMRegistered);
        EXPECT_FALSE(nub->isOpen());
        EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u);
        service->release();
    }
}

TEST_F(KernelService, OpenFailsWhileAnotherClientHoldsTheDevice) {
    IOUSBDevice* nub = plug();
    IOService* holder = new IOService;
    holder->init();
    // The other client must hold the device before the extension is loaded, since loading is what
    // triggers matching. Afterwards the device must still be open for that client: the failed
    // start may not close what it did not open.
    ASSERT_TRUE(nub->open(holder));
    loadExtension();  // matching runs for the device now
    EXPECT_TRUE(logged("start KVKernelDeviceTEMBRAORVEX v3.2.0 failed. reason:open failed"));
    EXPECT_TRUE(nub->isOpen(holder));
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u);
    nub->close(holder);
    holder->release();
}

TEST_F(KernelService, TerminateAfterAFailedStartFindsNoDevice) {
    IOUSBDevice* nub = plug();
    // The allocation that fails belongs to start and not to init, so newService() and attach()
    // still work. The failed start leaves m_pDevice null, and terminate has to get through to its
    // EXIT line without it.
    sim::KernelAlloc::failSize(sizeof(DriverData), 1);
    KVKernelDeviceTEMBRAORVEX* service = newService();
    ASSERT_TRUE(service->attach(nub));
    EXPECT_FALSE(service->start(nub));
    sim::KernelLog::clear();
    service->terminate(0);
    EXPECT_TRUE(logged("NO DEVICE"));
    EXPECT_TRUE(logged("EXIT terminate KVKernelDeviceTEMBRAORVEX v3.2.0"));
    service->release();
}

TEST_F(KernelService, InitWithoutMemoryForTheDeviceObject) {
    sim::KernelAlloc::failSize(sizeof(KVDevice), 1);
    auto* service = new KVKernelDeviceTEMBRAORVEX;
    EXPECT_FALSE(service->init(nullptr));
    EXPECT_EQ(service->m_pDevice, nullptr);
    // A failed init does not free the object. The reference from new is still the caller's, and
    // releasing it also runs the clean-up with no device object present.
    service->release();
}

TEST_F(KernelService, MessagesAndInterestHandler) {
    loadExtension();
    IOUSBDevice* nub = plug();
    KVKernelDeviceTEMBRAORVEX* service = serviceOn(nub);
    ASSERT_NE(service, nullptr);
    sim::KernelLog::clear();
    EXPECT_EQ(service->message(0x12345, nub, nullptr), kIOReturnUnsupported);
    EXPECT_TRUE(logged("message unsupported message"));
    EXPECT_TRUE(logged("message failed with error"));
    service->message(kIOMessageServiceIsSuspended, nub, nullptr);
    EXPECT_TRUE(logged("message kIOMessageServiceIsSuspended"));

    // With no target there is no service to pass the message to, so the static handler returns an
    // error instead of calling through null.
    EXPECT_EQ(KVKernelDeviceTEMBRAORVEX::generalInterestHandler(nullptr, nullptr, kIOMessageServiceWasClosed,
                                                                nub, nullptr, 0),
              kIOReturnError);
    EXPECT_EQ(KVKernelDeviceTEMBRAORVEX::generalInterestHandler(
                  service, nullptr, kIOMessageServiceIsAttemptingOpen, nub, nullptr, 0),
              kIOReturnSuccess);
    EXPECT_TRUE(logged("kIOMessageServiceIsAttemptingOpen"));
    // This message was sent with the null target alone, so finding its name shows that the handler
    // logs a message before it refuses it.
    EXPECT_TRUE(logged("kIOMessageServiceWasClosed"));
}

TEST_F(KernelService, UserClientsAreAskedForUnderTheDeviceLock) {
    loadExtension();
    KVKernelDeviceTEMBRAORVEX* service = serviceOn(plug());
    ASSERT_NE(service, nullptr);
    // A marker that is never dereferenced. It is not null to begin with, so the null found below
    // proves that the refused call wrote to the output.
    IOUserClient* client = reinterpret_cast<IOUserClient*>(1);
    EXPECT_NE(service->newUserClient(nullptr, nullptr, 2, &client), kIOReturnSuccess);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(logged("mutex locked KVKernelDeviceTEMBRAORVEX::newUserClient"));
}

// Devices of other families take their own step in start: the preamp's
// power-on sequence, the ZTR192's two SET_INTERFACE requests.
TEST_F(KernelService, DeviceFamilyStepsOfStart) {
    struct Case {
        uint16_t vid, pid, release;
        bool qualdo;
        // Zero or not decides which check runs below; the two requests and their order are spelled
        // out there, so a case with another number needs that check changed too.
        unsigned setInterfaces;
    };
    // The last two rows differ in the release number alone: 0x0200 gets the two requests and
    // 0x0201 gets none, so start must look at bcdDevice besides vendor and product.
    const Case cases[] = {
        {0x62C4, 0x0100, 0x0100, true, 0},
        {0x5C17, 0x6A02, 0x0200, false, 2},
        {0x5C17, 0x6A02, 0x0201, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pid);
        sim::OrvexOptions options;
        options.pic = k.qualdo;
        // The case is captured by value, so the options keep their own copy of it.
        options.customize = [k](sim::usb::Speed, sim::DeviceModel& model) {
            model.device.idVendor = k.vid;
            model.device.idProduct = k.pid;
            model.device.bcdDevice = k.release;
        };
        IOUSBDevice* nub = plug(options);
        sim::KernelLog::clear();
        m_orvex->clearRequests();
        KVKernelDeviceTEMBRAORVEX* service = newService();
        ASSERT_TRUE(service->attach(nub));
        ASSERT_TRUE(service->start(nub));
        EXPECT_EQ(m_orvex->state().picCommands,
                  k.qualdo ? std::vector<uint8_t>{0x81} : std::vector<uint8_t>{});
        EXPECT_EQ(logged("no Qualdo"), !k.qualdo);
        // SET_INTERFACE requests as the device saw them (first attempts only).
        std::vector<int32_t> requests;
        // Request 11 with type 0x01 is the standard SET_INTERFACE to an interface. Request and
        // wIndex are packed into one number, so interface 1 gives 11 * 65536 + 1 = 720897 and
        // interface 2 gives 720898. Retries are skipped, as they would add duplicates, and the
        // alternate setting is not compared.
        for (const sim::RequestRecord& r : m_orvex->requests())
            if (r.setup.bRequest == 11 && r.setup.bmRequestType == 0x01 && r.attempt == 1)
                requests.push_back(int32_t(r.setup.bRequest) << 16 | r.setup.wIndex);
        if (k.setInterfaces)
            EXPECT_EQ(requests, (std::vector<int32_t>{11 << 16 | 1, 11 << 16 | 2}));
        else
            EXPECT_TRUE(requests.empty());
        // No catalogue started this service, so the test ends and releases it itself before the
        // device goes.
        service->terminate(0);
        service->release();
        m_bus->unplug(nub);
    }
}

// The preamp switches its analogue stage on only from a port that can feed
// it 500 mA: a root port or a self-powered hub's, not a bus-powered hub's.
TEST_F(KernelService, ThePreampPowersOnOnlyWhereThePortCanFeedIt) {
    struct Case {
        const char* where;
        bool hub, selfPowered;
        // Counted in units of 2 mA, as USB does: 250 is 500 mA and 50 is 100 mA.
        UInt32 power;
        bool powersOn;
    };
    const Case cases[] = {
        {"root port", false, false, 250, true},
        {"self-powered hub", true, true, 250, true},
        {"bus-powered hub", true, false, 50, false},
    };
    // Both are vendor requests to the device with one byte of data. The direction bit 0x80 makes
    // the difference in the type: 0x40 sends the byte, 0xC0 reads one back.
    const sim::usb::SetupPacket command{0x40, 0x01, 0x00F0, 0x01F0, 1};
    const sim::usb::SetupPacket answer{0xC0, 0x81, 0x00F0, 0x0000, 1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.where);
        if (k.hub) {
            ASSERT_NE(m_bus->plugHub({2}, 4, sim::usb::Speed::High, k.selfPowered), nullptr);
        }
        IOUSBDevice* nub = plug(sim::OrvexOptions::qualdoPreamp(),
                                k.hub ? std::vector<uint8_t>{2, 1} : std::vector<uint8_t>{1});
        ASSERT_NE(nub, nullptr);
        // Checks the premise of the case before start acts on it.
        EXPECT_EQ(nub->GetBusPowerAvailable(), k.power);
        sim::KernelLog::clear();
        m_orvex->clearRequests();
        KVKernelDeviceTEMBRAORVEX* service = newService();
        ASSERT_TRUE(service->attach(nub));
        ASSERT_TRUE(service->start(nub));

        // The space after the number closes it, so that 50 could not also match a longer number
        // such as 500.
        EXPECT_TRUE(logged("The Power available to the device is " + std::to_string(k.power) + " "));
        EXPECT_FALSE(logged("no Qualdo"));
        EXPECT_EQ(logged("Sent Power On command"), k.powersOn);
        EXPECT_EQ(logged("Sent Power Off command"), k.powersOn);
        EXPECT_EQ(logged("The power available to the device after booting is 250 "), k.powersOn);
        // The conversation with the PIC: the power-on command, then 20 ms
        // later the read.
        std::vector<sim::RequestRecord> pic;
        for (const sim::RequestRecord& r : m_orvex->requests()) {
            // kind() has to give 0x40 for both directions, since the read's type byte is 0xC0 and
            // it is expected in this list too.
            if (r.setup.kind() == 0x40 && (r.setup.bRequest == 0x01 || r.setup.bRequest == 0x81))
                pic.push_back(r);
        }
        if (k.powersOn) {
            // Fatal on a wrong count, because the lines below index both entries.
            ASSERT_EQ(pic.size(), 2u);
            EXPECT_EQ(pic[0].setup, command);
            EXPECT_EQ(pic[0].data, std::vector<uint8_t>{0x81});
            EXPECT_EQ(pic[1].setup, answer);
            EXPECT_GE(pic[1].timeNs - pic[0].timeNs, 20 * sim::kNsPerMs);
            EXPECT_EQ(m_orvex->state().picReads, 1u);
        } else {
            EXPECT_TRUE(pic.empty());
        }
        // The start goes on either way.
        EXPECT_TRUE(logged("start KVKernelDeviceTEMBRAORVEX v3.2.0 success"));
        service->terminate(0);
        service->release();
        m_bus->unplug(nub);
        // The hub goes after the device behind it. Both hub cases use root port 2, so it must be
        // free again for the next one.
        if (k.hub) m_bus->unplug(std::vector<uint8_t>{2});
    }
}

TEST_F(KernelService, LocationID) {
    IOUSBDevice* nub = plug();
    EXPECT_EQ(KVDevice::getLocationID(nullptr), 0u);
    sim::KernelLog::clear();
    EXPECT_EQ(KVDevice::getLocationID(nub), nub->GetLocationID());
    // Zero is the answer for a null device, so a real location must differ from it for the
    // comparison above to mean anything.
    EXPECT_NE(nub->GetLocationID(), 0u);
    char line[32];
    std::snprintf(line, sizeof line, "locationID is %08X", unsigned(nub->GetLocationID()));
    EXPECT_TRUE(logged(line));
    // Without the property the lookup falls back to the device's bus address.
    nub->removeProperty("locationID");
    EXPECT_EQ(KVDevice::getLocationID(nub), nub->GetAddress());
}

}  // namespace
