// The registry and the IOService life cycle as IOKit drives it.
#include <gmock/gmock.h>

#include <atomic>

#include <sim/Clock.h>

#include "KernelTestSupport.h"

using ::testing::ElementsAre;

namespace {

// The caller owns the returned dictionary and can add more keys before handing it over. The ids
// are fixed at 0x6B39/0x0026, so a nub plugged with other ids gets no driver from it.
OSDictionary* driverPersonality(const char* name, int score = 0, const char* providerClass = "TestNub") {
    return makeDict({{"IOClass", "TestDriver"},
                     {"IOProviderClass", providerClass},
                     {"idVendor", 0x6B39},
                     {"idProduct", 0x0026},
                     {"IOProbeScore", score},
                     {"TestName", name}});
}

// Uses up the caller's reference: once the catalogue has accepted p, the release here leaves the
// catalogue as its holder, so a test must set extra keys before this call.
void addPersonality(OSDictionary* p) {
    ASSERT_TRUE(sim::KextCatalogue::addPersonality(p));
    p->release();
}

// Null when the provider has no client or its client is of another class. The pointer is borrowed,
// so callers don't release it.
TestDriver* driverOf(IOService* provider) {
    return OSDynamicCast(TestDriver, provider->getClient());
}

}  // namespace

using RegistryTest = IOKitKernelTest;

// Walks one unattached service through the property setters. The types read back (OSString,
// OSNumber, OSData, the shared boolean) show how each plain C value was wrapped.
TEST_F(RegistryTest, PropertiesInEveryFormAndCopiesOfThem) {
    IOService* s = new IOService;
    ASSERT_TRUE(s->init());
    unsigned char bytes[3] = {1, 2, 3};
    EXPECT_TRUE(s->setProperty("text", "CH -42"));
    EXPECT_TRUE(s->setProperty("word", 0xE0000001ull, 32));
    // 0x1FFFF needs 17 bits but is stored 16 wide, so the top bit is lost and it reads back as
    // 0xFFFF.
    EXPECT_TRUE(s->setProperty("narrow", 0x1FFFFull, 16));
    EXPECT_TRUE(s->setProperty("data", bytes, 3));
    EXPECT_TRUE(s->setProperty("flag", true));
    // The cast picks the overload that takes an object. A null object is refused, so no "none"
    // entry is made.
    EXPECT_FALSE(s->setProperty("none", (OSObject*)nullptr));

    EXPECT_TRUE(OSDynamicCast(OSString, s->getProperty("text"))->isEqualTo("CH -42"));
    OSNumber* word = OSDynamicCast(OSNumber, s->getProperty("word"));
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->unsigned32BitValue(), 0xE0000001u);
    EXPECT_EQ(word->numberOfBits(), 32u);
    EXPECT_EQ(OSDynamicCast(OSNumber, s->getProperty("narrow"))->unsigned32BitValue(), 0xFFFFu);
    EXPECT_TRUE(OSDynamicCast(OSData, s->getProperty("data"))->isEqualTo(bytes, 3));
    EXPECT_EQ(s->getProperty("flag"), kOSBooleanTrue);

    // A replaced value is released; a copy of the table does not follow later changes.
    OSDictionary* before = s->dictionaryWithProperties();
    // The copy was taken while the text was "CH -42", so it must still show that after this
    // change.
    EXPECT_TRUE(s->setProperty("text", "CH -7"));
    EXPECT_TRUE(OSDynamicCast(OSString, before->getObject("text"))->isEqualTo("CH -42"));
    // copyProperty hands over a reference of our own, which keeps the string alive after
    // removeProperty. A pointer from getProperty could not be relied on there.
    OSObject* held = s->copyProperty("text");
    s->removeProperty("text");
    EXPECT_EQ(s->getProperty("text"), nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, held)->isEqualTo("CH -7"));
    held->release();
    before->release();

    EXPECT_STREQ(s->getName(), "IOService");
    s->setName("Tembra");
    EXPECT_STREQ(s->getName(), "Tembra");
    // A plain IOService takes no properties from a caller this way; a driver has to override
    // setProperties to accept them.
    EXPECT_EQ(s->setProperties(nullptr), kIOReturnUnsupported);
    s->release();
}

// Replaces one dictionary property many times and compares the count of live objects, which would
// grow if a replaced dictionary, or a number inside it, kept a reference.
TEST_F(RegistryTest, ADictionaryPropertyReplacedOverAndOverLeavesNothingBehind) {
    IOService* s = new IOService;
    s->init();
    // The dictionary and the property table hold their own references, so all the ones created
    // here are dropped again. After a call, the service alone keeps the new dictionary alive.
    auto publish = [s](unsigned value) {
        const OSSymbol* keys[2] = {OSSymbol::withCString("Frequency"), OSSymbol::withCString("InChannels")};
        const OSObject* values[2] = {OSNumber::withNumber(value, 32), OSNumber::withNumber(2, 32)};
        OSDictionary* d = OSDictionary::withObjects(values, keys, 2);
        s->setProperty("ChannelSettings", d);
        OSSafeReleaseNULL(d);
        for (int i = 0; i < 2; ++i) {
            keys[i]->release();
            values[i]->release();
        }
    };
    publish(44100);
    // The baseline is taken after the first publish, so the one dictionary that stays in the table
    // is already counted, with its numbers and symbols.
    int live = sim::liveOSObjects();
    // The last pass has i = 9, so the frequency left in the table is 48000 + 9 = 48009.
    for (unsigned i = 0; i < 10; ++i) publish(48000 + i);
    EXPECT_EQ(sim::liveOSObjects(), live);
    OSDictionary* d = OSDynamicCast(OSDictionary, s->getProperty("ChannelSettings"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(OSDynamicCast(OSNumber, d->getObject("Frequency"))->unsigned32BitValue(), 48009u);
    const OSObject* none[1] = {nullptr};
    const OSSymbol* key[1] = {OSSymbol::withCString("x")};
    // A null value makes the whole creation fail. The key symbol is still ours and is released
    // below.
    EXPECT_EQ(OSDictionary::withObjects(none, key, 1), nullptr);
    key[0]->release();
    s->release();
}

// Builds a chain of three in the USB plane, checks the links from both ends, then takes it apart
// while watching the hub's retain count.
TEST_F(RegistryTest, PlanesLinkBothWaysAndAWalkUpFindsEachParent) {
    const IORegistryPlane* usb = IORegistryEntry::makePlane(kIOUSBPlane);
    // Making a plane that exists returns the same one, while getPlane only looks a name up and
    // gives null for an unknown one.
    EXPECT_EQ(IORegistryEntry::makePlane(kIOUSBPlane), usb);
    EXPECT_EQ(IORegistryEntry::getPlane("NoSuchPlane"), nullptr);
    EXPECT_STREQ(usb->getName(), "IOUSB");

    // root hub <- hub <- device, in the USB plane only
    IOService* rootHub = new IOService;
    IOService* hub = new IOService;
    IOService* device = new IOService;
    for (IOService* s : {rootHub, hub, device}) s->init();
    EXPECT_TRUE(hub->attachToParent(rootHub, usb));
    EXPECT_TRUE(device->attachToParent(hub, usb));
    // The same link in the same plane is refused the second time, so it adds no reference; the
    // count of 3 below depends on that.
    EXPECT_FALSE(device->attachToParent(hub, usb));  // once
    EXPECT_FALSE(device->attachToParent(nullptr, usb));
    EXPECT_EQ(hub->getRetainCount(), 3);  // ours, the root hub's child link, the device's parent link

    int depth = 0;
    // Counts device, hub and root hub, then stops because the root hub has no parent in this
    // plane: 3.
    for (IORegistryEntry* e = device; e; e = e->getParentEntry(usb)) ++depth;
    EXPECT_EQ(depth, 3);
    // Links belong to one plane. The device has a USB parent but none in the service plane.
    EXPECT_EQ(device->getParentEntry(gIOServicePlane), nullptr);
    EXPECT_TRUE(device->isParent(hub, usb, true));
    EXPECT_TRUE(hub->isChild(device, usb));
    EXPECT_TRUE(device->inPlane(usb));
    EXPECT_FALSE(device->inPlane(gIOServicePlane));

    // The iterator belongs to the caller, but the entries it returns are borrowed, so just the
    // iterator is released.
    OSIterator* it = hub->getChildIterator(usb);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->getNextObject(), device);
    EXPECT_EQ(it->getNextObject(), nullptr);
    it->release();

    // Dropping the device's link takes the hub from 3 references to 2, and detachAll removes the
    // link to the root hub, which leaves our own.
    device->detachFromParent(hub, usb);
    EXPECT_EQ(hub->getChildEntry(usb), nullptr);
    hub->detachAll(usb);
    EXPECT_EQ(hub->getRetainCount(), 1);
    for (IOService* s : {rootHub, hub, device}) s->release();
}

using LifeCycleTest = IOKitKernelTest;

// Events::only strips the "A:" prefix and ElementsAre compares the whole list, so an extra,
// missing or swapped call fails the test.
TEST_F(LifeCycleTest, MatchedDriverRunsInitAttachProbeStartAndTerminationUndoesIt) {
    addPersonality(driverPersonality("A"));
    TestNub* nub = plugNub(0x6B39, 0x0026);
    EXPECT_THAT(Events::only("A"), ElementsAre("init", "attach", "probe", "start"));
    TestDriver* a = driverOf(nub);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getProvider(), nub);
    // The driver carries its personality.
    EXPECT_TRUE(OSDynamicCast(OSString, a->getProperty("IOClass"))->isEqualTo("TestDriver"));
    // Empties the record, so the list checked after unplugging holds termination calls alone.
    Events::take();

    // The check follows at once, so termination must have run to its end when unplug returns.
    // "free" as the last event shows that no reference to the driver is left.
    unplug(nub);
    EXPECT_THAT(Events::only("A"),
                ElementsAre("message-terminated", "terminate", "stop", "finalize", "detach", "free"));
}

// The personality keeps the ids 0x6B39/0x0026 while each case varies the provider class or the
// nub's ids. A class matches if the nub is of it or derives from it; both ids must be equal.
TEST_F(LifeCycleTest, PersonalitiesMatchOnClassChainVendorAndProduct) {
    struct Case {
        const char* providerClass;
        int vendor, product;
        bool matches;
    } cases[] = {
        {"TestNub", 0x6B39, 0x0026, true},
        {"IOService", 0x6B39, 0x0026, true},  // a super class of the nub
        {"TestDriver", 0x6B39, 0x0026, false},
        {"TestNub", 0x6B38, 0x0026, false},
        {"TestNub", 0x6B39, 0x0027, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.providerClass);
        addPersonality(driverPersonality("M", 0, c.providerClass));
        TestNub* nub = plugNub(c.vendor, c.product);
        EXPECT_EQ(driverOf(nub) != nullptr, c.matches);
        unplug(nub);
        // Without this the personality of an earlier round would stay and could match the nub of a
        // later one: the first case would make the 0x6B39/0x0026 nub of the third case match.
        sim::KextCatalogue::reset();
    }
}

TEST_F(LifeCycleTest, FailedStartIsNotStoppedAndTheNextCandidateGetsItsTurn) {
    // With 50 against 10, F is tried before B. If B went first it would start, and the failing
    // start would not be reached.
    OSDictionary* failing = driverPersonality("F", 50);
    OSString* yes = OSString::withCString("yes");
    // TestDriver looks only at whether "FailStart" is present, so the text itself does not matter.
    failing->setObject("FailStart", yes);
    yes->release();
    addPersonality(failing);
    addPersonality(driverPersonality("B", 10));
    TestNub* nub = plugNub(0x6B39, 0x0026);
    // There is no "stop" here: a driver whose start returned false is detached and freed, and then
    // B gets its turn.
    EXPECT_THAT(Events::only("F"), ElementsAre("init", "attach", "probe", "start", "detach", "free"));
    EXPECT_THAT(Events::only("B"), ElementsAre("init", "attach", "probe", "start"));
    EXPECT_EQ(driverOf(nub)->name(), "B");
    unplug(nub);
}

// All three candidates are probed before one is started. Low wins with 5 + 100 = 105 against
// High's 10, and Rej drops out despite its 1000 because its probe returns null.
TEST_F(LifeCycleTest, TheHighestProbeScoreStartsAndLosersAreDroppedUnstarted) {
    OSDictionary* low = driverPersonality("Low", 5);
    OSNumber* add = OSNumber::withNumber(100, 32);
    low->setObject("ProbeAdd", add);  // a probe can raise its score
    add->release();
    addPersonality(low);
    addPersonality(driverPersonality("High", 10));
    OSDictionary* rejecting = driverPersonality("Rej", 1000);
    rejecting->setObject("RejectProbe", kOSBooleanTrue);
    addPersonality(rejecting);

    TestNub* nub = plugNub(0x6B39, 0x0026);
    EXPECT_EQ(driverOf(nub)->name(), "Low");
    // TestDriver::probe saves the score after adding "ProbeAdd", so this is the raised value and
    // not the 5 from the personality.
    EXPECT_EQ(driverOf(nub)->probedScore, 105);
    EXPECT_THAT(Events::only("High"), ElementsAre("init", "attach", "probe", "detach", "free"));
    EXPECT_THAT(Events::only("Rej"), ElementsAre("init", "attach", "probe", "detach", "free"));
    unplug(nub);
}

// Drivers compete only within their match category. "Other" names one of its own and "Default"
// names none, so both start on the same nub though their scores are equal.
TEST_F(LifeCycleTest, EachMatchCategoryGetsOneDriverAndReRegisteringAddsNone) {
    OSDictionary* other = driverPersonality("Other");
    OSString* cat = OSString::withCString("TestCategory");
    other->setObject("IOMatchCategory", cat);
    cat->release();
    addPersonality(other);
    addPersonality(driverPersonality("Default"));
    TestNub* nub = plugNub(0x6B39, 0x0026);
    EXPECT_THAT(Events::only("Other"), ElementsAre("init", "attach", "probe", "start"));
    EXPECT_THAT(Events::only("Default"), ElementsAre("init", "attach", "probe", "start"));
    Events::take();
    // Both categories already have their driver, so registering again must not even create a
    // candidate: an "init" event would show up here.
    nub->registerService();
    EXPECT_TRUE(Events::take().empty());
    unplug(nub);
}

// Adding a personality also goes over the services already registered. The driver is looked up
// right afterwards, so matching must be finished when addPersonality returns.
TEST_F(LifeCycleTest, PersonalitiesAddedLaterMatchServicesRegisteredBefore) {
    TestNub* nub = plugNub(0x6B39, 0x0026);
    EXPECT_EQ(driverOf(nub), nullptr);
    addPersonality(driverPersonality("Late"));
    EXPECT_NE(driverOf(nub), nullptr);
    unplug(nub);
}

TEST_F(LifeCycleTest, TerminationStopsClientsBeforeTheirProviders) {
    addPersonality(driverPersonality("A"));
    // A second-level driver on the first one.
    addPersonality(
        makeDict({{"IOClass", "TestDriver"}, {"IOProviderClass", "TestDriver"}, {"TestName", "D"}}));
    TestNub* nub = plugNub(0x6B39, 0x0026);
    TestDriver* a = driverOf(nub);
    ASSERT_NE(a, nullptr);
    // TestDriver::start does not register the driver, so it must be done here before D can match.
    // D's personality asks for a TestDriver provider and names no ids, since A is not given any.
    a->registerService();
    ASSERT_NE(driverOf(a), nullptr);
    Events::take();

    unplug(nub);
    // Takes the events of both drivers in one list, because the order between A and D is what
    // counts; Events::only would separate them.
    std::vector<std::string> e = Events::take();
    // Gives the position of the first such event, or e.size() if there is none.
    auto at = [&](const std::string& what) { return std::find(e.begin(), e.end(), what) - e.begin(); };
    EXPECT_LT(at("A:terminate"), at("D:terminate"));  // marked inactive from the top
    EXPECT_LT(at("D:stop"), at("A:stop"));            // stopped from the bottom
    EXPECT_LT(at("D:free"), at("A:free"));
    EXPECT_EQ(std::count(e.begin(), e.end(), "D:stop"), 1);
}

// Calls terminate directly instead of unplug, because its return value is under test: true the
// first time, false once the nub is inactive.
TEST_F(LifeCycleTest, TerminateTwiceIsRefusedAndAnInactiveServiceTakesNoClients) {
    TestNub* nub = plugNub(1, 2);
    // Keeps the nub usable after termination. The two releases at the end give back this reference
    // and the one from plugNub.
    nub->retain();
    EXPECT_TRUE(nub->terminate());
    EXPECT_TRUE(nub->isInactive());
    EXPECT_FALSE(nub->terminate());
    IOService* late = new IOService;
    late->init();
    // The refused attach leaves no link behind, so late needs no detach before its release.
    EXPECT_FALSE(late->attach(nub));
    late->release();
    nub->release();
    nub->release();
}

using OpenTest = IOKitKernelTest;

// Two clients compete for one provider. TestNub::message records what it is sent and does nothing
// else about it, so the messages show whom the provider asked or told at each step.
TEST_F(OpenTest, OneOpenerAtATimeSeizeAsksTheHolderAndCloseTellsWhoWaited) {
    TestNub* provider = plugNub(1, 2, "provider");
    TestNub* first = new TestNub;
    TestNub* second = new TestNub;
    for (TestNub* c : {first, second}) {
        c->init();
        c->attach(provider);
    }
    EXPECT_TRUE(provider->open(first));
    EXPECT_TRUE(provider->open(first));  // the holder again
    EXPECT_TRUE(provider->isOpen(first));
    EXPECT_TRUE(provider->isOpen());
    // The refused open still reaches the holder, as an "attempting open" message.
    EXPECT_FALSE(provider->open(second));
    ASSERT_FALSE(first->messages.empty());
    EXPECT_EQ(first->messages.back().first, kIOMessageServiceIsAttemptingOpen);

    // Seizing sends the holder a request to close. Since first merely records it and does not call
    // close, the open fails and first stays the holder.
    EXPECT_FALSE(provider->open(second, kIOServiceSeize));  // the holder does not give way
    EXPECT_EQ(first->messages.back().first, kIOMessageServiceIsRequestingClose);
    EXPECT_FALSE(provider->isOpen(second));

    provider->close(second);  // not the holder: nothing
    EXPECT_TRUE(provider->isOpen(first));
    provider->close(first);
    EXPECT_FALSE(provider->isOpen());
    // The client that was refused earlier hears of the close, but access is not handed to it: it
    // has to call open again, as it does next.
    EXPECT_EQ(second->messages.back().first, kIOMessageServiceWasClosed);
    EXPECT_TRUE(provider->open(second));
    provider->close(second);

    // Each client undoes its own attach and drops its last reference before the provider is
    // terminated, so the provider has no clients left by then.
    for (TestNub* c : {first, second}) {
        c->detach(provider);
        c->release();
    }
    unplug(provider);
}

namespace {

// What the interest handlers below write to, passed as their target. Only calls is atomic, because
// slowInterest runs on a second thread while the test reads it; the vectors have no lock.
struct Received {
    std::vector<UInt32> types;
    std::vector<std::vector<unsigned char>> arguments;
    IOService* provider = nullptr;
    IONotifier* removeInHandler = nullptr;
    std::atomic<int> calls{0};
};

// Copies the argument, since it may point to memory that lasts no longer than the sender's call.
// With a null argument an empty entry is stored whatever the size, so types and arguments stay the
// same length.
IOReturn recordInterest(void* target, void*, UInt32 type, IOService* provider, void* argument,
                        vm_size_t size) {
    auto* r = static_cast<Received*>(target);
    r->types.push_back(type);
    auto* bytes = static_cast<unsigned char*>(argument);
    r->arguments.emplace_back(bytes, bytes + (argument ? size : 0));
    r->provider = provider;
    ++r->calls;
    if (r->removeInHandler) {
        IONotifier* n = r->removeInHandler;
        // Cleared before remove, so a further call of the handler would not remove the same
        // notifier twice.
        r->removeInHandler = nullptr;
        n->remove();
    }
    return kIOReturnSuccess;
}

// Counts after the sleep, so calls stays 0 while the handler is running and 1 means it has
// finished.
IOReturn slowInterest(void* target, void*, UInt32, IOService*, void*, vm_size_t) {
    auto* r = static_cast<Received*>(target);
    sim::sleepFor(50 * sim::kNsPerMs);
    ++r->calls;
    return kIOReturnSuccess;
}

}  // namespace

using InterestTest = IOKitKernelTest;

// One message must reach both the attached client, through its message method, and the
// general-interest handler. The power-state notifier is the counter-check that stays silent.
TEST_F(InterestTest, MessageClientsReachesClientsAndGeneralInterestWithTheArgument) {
    TestNub* provider = plugNub(1, 2);
    TestNub* client = new TestNub;
    client->init();
    client->attach(provider);
    Received got;
    IONotifier* n = provider->registerInterest(gIOGeneralInterest, recordInterest, &got);
    Received power;
    IONotifier* other = provider->registerInterest(gIOAppPowerStateInterest, recordInterest, &power);
    ASSERT_NE(n, nullptr);

    unsigned char record[36] = {36};
    EXPECT_EQ(provider->messageClients(kIOMessageServicePropertyChange, record, sizeof record),
              kIOReturnSuccess);
    ASSERT_EQ(got.types.size(), 1u);
    EXPECT_EQ(got.types[0], kIOMessageServicePropertyChange);
    EXPECT_EQ(got.arguments[0].size(), 36u);
    EXPECT_EQ(got.arguments[0][0], 36);
    EXPECT_EQ(got.provider, provider);
    EXPECT_EQ(client->messages.back().first, kIOMessageServicePropertyChange);
    EXPECT_TRUE(power.types.empty());  // another type of interest

    // disable returns the earlier state, and enable takes it back to restore it, so nested uses
    // would not switch a notifier on too early.
    bool was = n->disable();
    EXPECT_TRUE(was);
    // A message sent while disabled is dropped and not kept for later: got ends with two types,
    // the property change and the resume.
    provider->messageClients(kIOMessageServiceIsSuspended);
    n->enable(was);
    provider->messageClients(kIOMessageServiceIsResumed);
    EXPECT_EQ(got.types.back(), kIOMessageServiceIsResumed);
    EXPECT_EQ(got.types.size(), 2u);

    // The notifier is gone after remove, so n must not be used again; the next message leaves got
    // at two.
    n->remove();
    provider->messageClients(kIOMessageServiceIsResumed);
    EXPECT_EQ(got.types.size(), 2u);
    other->remove();
    client->detach(provider);
    client->release();
    unplug(provider);
}

TEST_F(InterestTest, ANotifierCanRemoveItselfInItsHandler) {
    TestNub* provider = plugNub(1, 2);
    Received got;
    IONotifier* n = provider->registerInterest(gIOGeneralInterest, recordInterest, &got);
    got.removeInHandler = n;
    // The handler removes its own notifier during this first message. Here remove must not wait
    // for running handlers, or it would wait for itself. The second message then finds nobody, so
    // calls stays 1.
    provider->messageClients(kIOMessageServiceIsResumed);
    provider->messageClients(kIOMessageServiceIsResumed);
    EXPECT_EQ(got.calls.load(), 1);
    unplug(provider);
}

// The handler starts at about 0 ms and sleeps until 50 ms. At 10 ms calls is still 0; remove then
// blocks until the handler is done, so calls is 1 when it returns. That wait is what lets a caller
// discard the target after remove.
TEST_F(InterestTest, RemoveWaitsForAHandlerRunningOnAnotherThread) {
    TestNub* provider = plugNub(1, 2);
    Received got;
    IONotifier* n = provider->registerInterest(gIOGeneralInterest, slowInterest, &got);
    sim::startThread([provider] { provider->messageClients(kIOMessageServiceIsResumed); });
    sim::Clock::advance(10 * sim::kNsPerMs);  // the handler is asleep now
    EXPECT_EQ(got.calls.load(), 0);
    n->remove();
    EXPECT_EQ(got.calls.load(), 1);
    // The thread uses provider, so it must have ended before the nub is unplugged.
    EXPECT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs * 1000));
    unplug(provider);
}

TEST_F(InterestTest, TerminationTellsGeneralInterestAndAnInactiveServiceTakesNoNewInterest) {
    TestNub* provider = plugNub(1, 2);
    Received got;
    IONotifier* n = provider->registerInterest(gIOGeneralInterest, recordInterest, &got);
    // Without this reference the nub could be freed by unplug, and registerInterest below needs a
    // live but inactive service.
    provider->retain();
    unplug(provider);
    ASSERT_FALSE(got.types.empty());
    EXPECT_EQ(got.types.front(), kIOMessageServiceIsTerminated);
    EXPECT_EQ(provider->registerInterest(gIOGeneralInterest, recordInterest, &got), nullptr);
    provider->release();  // freed while the notifier lives on
    n->remove();
}

namespace {

struct Seen {
    std::vector<IOService*> services;
};

// The services are not retained here, so the tests compare these pointers and don't call through
// them.
bool recordMatch(void* target, void*, IOService* service, IONotifier*) {
    static_cast<Seen*>(target)->services.push_back(service);
    return true;
}

}  // namespace

using MatchingNotificationTest = IOKitKernelTest;

// Registers three kinds of notification with the same matching dictionary and follows two nubs
// through them, one present beforehand and one plugged later.
TEST_F(MatchingNotificationTest, PublishFirstPublishAndTerminate) {
    TestNub* early = plugNub(1, 2, "early");
    OSDictionary* matching = IOService::serviceMatching("TestNub");
    Seen published, first, terminated;
    IONotifier* p =
        IOService::addMatchingNotification(gIOPublishNotification, matching, recordMatch, &published);
    IONotifier* f =
        IOService::addMatchingNotification(gIOFirstPublishNotification, matching, recordMatch, &first);
    IONotifier* t =
        IOService::addMatchingNotification(gIOTerminatedNotification, matching, recordMatch, &terminated);
    // The dictionary stays ours after the three calls, so it is released once here; the
    // notifications go on matching without it.
    matching->release();
    // Services present already are handed over at once.
    EXPECT_THAT(published.services, ElementsAre(early));
    EXPECT_THAT(first.services, ElementsAre(early));
    EXPECT_TRUE(terminated.services.empty());

    TestNub* late = plugNub(1, 2, "late");
    // plugNub has registered late once already, so this is the second time: published gets it
    // twice, first just once.
    late->registerService();  // published again, but first-published once
    EXPECT_THAT(published.services, ElementsAre(early, late, late));
    EXPECT_THAT(first.services, ElementsAre(early, late));

    // Other classes are not matched.
    IOService* plain = new IOService;
    plain->init();
    plain->attach(IOService::getServiceRoot());
    plain->registerService();
    // plain is an IOService and not a TestNub, so published stays at early, late, late.
    EXPECT_EQ(published.services.size(), 3u);

    OSDictionary* byClass = IOService::serviceMatching("TestNub");
    OSIterator* it = IOService::getMatchingServices(byClass);
    byClass->release();
    int n = 0;
    while (it->getNextObject()) ++n;
    it->release();
    // Services are counted, not registrations, so late counts once although it was registered
    // twice: early and late make 2.
    EXPECT_EQ(n, 2);

    unplug(early);
    EXPECT_THAT(terminated.services, ElementsAre(early));
    // The notifiers go before late is unplugged, so its termination is not recorded and terminated
    // keeps the single entry for early.
    p->remove();
    f->remove();
    t->remove();
    unplug(late);
    EXPECT_EQ(terminated.services.size(), 1u);
    plain->terminate();
    plain->release();
}
