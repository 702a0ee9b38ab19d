/*
 * Records the life of test drivers and provides the helpers and the leak check that the kernel
 * tests share. The TestDriver overrides append "name:call" to one locked list and then pass the
 * call on to IOService; init does it the other way round. Tests read that list by driver name or
 * empty it. What a driver does, and its name, come from properties copied from its personality.
 * The fixture counts live objects and blocks before a test and again after it, so a test must
 * unplug and release whatever it made.
 */
#include "KernelTestSupport.h"

#include <algorithm>

namespace {
std::mutex gEventsLock;
std::vector<std::string> gEvents;
}  // namespace

void Events::add(const std::string& e) {
    std::lock_guard<std::mutex> g(gEventsLock);
    gEvents.push_back(e);
}

// The swap copies and empties the list under one lock, so no event added by another thread falls
// in between.
std::vector<std::string> Events::take() {
    std::lock_guard<std::mutex> g(gEventsLock);
    std::vector<std::string> out;
    out.swap(gEvents);
    return out;
}

// Leaves the list as it is, unlike take. The colon is part of the prefix, so "A" finds "A:init"
// and returns "init", but does not find "AB:init".
std::vector<std::string> Events::only(const std::string& name) {
    std::lock_guard<std::mutex> g(gEventsLock);
    std::vector<std::string> out;
    for (auto& e : gEvents)
        if (e.rfind(name + ":", 0) == 0) out.push_back(e.substr(name.size() + 1));
    return out;
}

OSDefineMetaClassAndStructors(TestNub, IOService) OSDefineMetaClassAndStructors(TestDriver, IOService)

    IOReturn TestNub::message(UInt32 type, IOService* provider, void* argument) {
    messages.emplace_back(type, provider);
    return super::message(type, provider, argument);
}

std::string TestDriver::name() const {
    OSString* n = OSDynamicCast(OSString, getProperty("TestName"));
    return n ? n->getCStringNoCopy() : "driver";
}

bool TestDriver::init(OSDictionary* dictionary) {
    // Must come first: it fills the property table from the personality, which name() and
    // "FailInit" read.
    if (!super::init(dictionary)) return false;
    Events::add(name() + ":init");
    // Presence alone counts, so even a false value makes this step fail. The same holds for
    // "RejectProbe" and "FailStart".
    return !getProperty("FailInit");
}

IOService* TestDriver::probe(IOService* provider, SInt32* score) {
    Events::add(name() + ":probe");
    if (getProperty("RejectProbe")) return nullptr;
    if (OSNumber* add = OSDynamicCast(OSNumber, getProperty("ProbeAdd")))
        *score += SInt32(add->unsigned32BitValue());
    // Kept in the driver so a test can read the score with "ProbeAdd" included.
    probedScore = *score;
    return super::probe(provider, score);
}

bool TestDriver::start(IOService* provider) {
    Events::add(name() + ":start");
    if (!super::start(provider)) return false;
    // Fails only after the base class has started, which is the case where a driver backs out
    // late.
    return !getProperty("FailStart");
}

void TestDriver::stop(IOService* provider) {
    Events::add(name() + ":stop");
    super::stop(provider);
}

bool TestDriver::attach(IOService* provider) {
    Events::add(name() + ":attach");
    return super::attach(provider);
}

void TestDriver::detach(IOService* provider) {
    Events::add(name() + ":detach");
    super::detach(provider);
}

bool TestDriver::terminate(IOOptionBits options) {
    Events::add(name() + ":terminate");
    return super::terminate(options);
}

bool TestDriver::finalize(IOOptionBits options) {
    Events::add(name() + ":finalize");
    return super::finalize(options);
}

IOReturn TestDriver::message(UInt32 type, IOService* provider, void* argument) {
    if (type == kIOMessageServiceIsTerminated) Events::add(name() + ":message-terminated");
    return super::message(type, provider, argument);
}

void TestDriver::free() {
    // Recorded before the base class frees the property table, because name() reads it.
    Events::add(name() + ":free");
    super::free();
}

OSDictionary* makeDict(std::initializer_list<std::pair<const char*, Value>> items) {
    OSDictionary* d = OSDictionary::withCapacity(unsigned(items.size()));
    for (auto& [key, v] : items) {
        OSObject* o;
        if (v.isNum)
            o = OSNumber::withNumber((unsigned long long)v.num, 32);
        else if (v.isBool)
            o = v.flag ? kOSBooleanTrue : kOSBooleanFalse;
        else
            o = OSString::withCString(v.str);
        d->setObject(key, o);
        // The dictionary holds its own reference, so the one from creation is dropped.
        o->release();
    }
    return d;
}

TestNub* plugNub(int vendor, int product, const char* name) {
    TestNub* nub = new TestNub;
    nub->init();
    nub->setName(name);
    // The name and ids must be set before registerService, because matching runs there and
    // compares them.
    nub->setProperty("idVendor", (unsigned long long)vendor, 16);
    nub->setProperty("idProduct", (unsigned long long)product, 16);
    nub->attach(IOService::getServiceRoot());
    nub->registerService();
    return nub;
}

// Ends the life of a nub from plugNub; the caller must not use the pointer afterwards unless it
// took a reference of its own.
void unplug(TestNub* nub) {
    nub->terminate();
    nub->release();
}

void IOKitKernelTest::SetUp() {
    sim::bootIOKit();
    sim::KextCatalogue::reset();
    Events::take();
    // Taken after the catalogue and events are emptied, so leftovers of an earlier test don't
    // count.
    m_liveObjects = sim::liveOSObjects();
    m_liveBlocks = sim::KernelAlloc::liveBlocks();
}

void IOKitKernelTest::TearDown() {
    // Personalities are kernel objects too, so they must go before the counts are compared.
    sim::KextCatalogue::reset();
    EXPECT_EQ(sim::liveOSObjects(), m_liveObjects) << "kernel objects left behind";
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_liveBlocks) << "kernel memory left behind";
}
