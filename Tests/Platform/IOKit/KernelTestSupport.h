// Test services for the kernel side of IOKit: a provider nub, a driver that
// records its life cycle, and a fixture that checks no object is left.
#pragma once

#include <gtest/gtest.h>

#include <IOKit/IOService.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The life-cycle calls of every TestDriver, as "name:call".
class Events {
  public:
    static void add(const std::string& e);
    static std::vector<std::string> take();
    static std::vector<std::string> only(const std::string& name);
};

class TestNub : public IOService {
    OSDeclareDefaultStructors(TestNub);
    typedef IOService super;

  public:
    std::vector<std::pair<UInt32, IOService*>> messages;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
};

// Behaviour comes from its personality: "TestName" names it in the events,
// "FailStart", "FailInit", "RejectProbe" make those steps fail, "ProbeAdd"
// is added to the probe score.
class TestDriver : public IOService {
    OSDeclareDefaultStructors(TestDriver);
    typedef IOService super;

  public:
    using IOService::init;
    bool init(OSDictionary* dictionary) override;
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool attach(IOService* provider) override;
    void detach(IOService* provider) override;
    bool terminate(IOOptionBits options) override;
    bool finalize(IOOptionBits options) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
    std::string name() const;
    SInt32 probedScore = 0;

  protected:
    void free() override;
};

// An OSDictionary from key/value pairs; numbers are 32 bits wide.
struct Value {
    Value(const char* s) : str(s) {}
    Value(int n) : num(n), isNum(true) {}
    Value(bool b) : flag(b), isBool(true) {}
    const char* str = nullptr;
    long long num = 0;
    bool isNum = false;
    bool flag = false;
    bool isBool = false;
};
OSDictionary* makeDict(std::initializer_list<std::pair<const char*, Value>> items);

// A registered provider nub under the service root, with USB-style ids.
TestNub* plugNub(int vendor, int product, const char* name = "nub");
void unplug(TestNub* nub);

class IOKitKernelTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    int m_liveObjects = 0;
    size_t m_liveBlocks = 0;
};
