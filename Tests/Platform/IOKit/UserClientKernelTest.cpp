// The kernel side of user clients: creation by the provider, method
// dispatch, and memory handed out by type.
#include <gmock/gmock.h>

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOUserClient.h>
#include <sim/Task.h>

#include "KernelTestSupport.h"

namespace {

// Tests a user client from the kernel side by calling externalMethod with argument blocks filled
// in by hand. The fixture plugs in a nub whose property names PlainClient, and newUserClient makes
// the client from that name. Selectors 10 and 11 are given an entry of the dispatch table before
// the base class takes over; other selectors go to it unchanged, and it finds the older methods
// through getTargetAndMethodForIndex. PlainClient keeps what it received in public fields, which
// the tests read after the call.
class PlainClient : public IOUserClient {
    OSDeclareDefaultStructors(PlainClient);
    typedef IOUserClient super;

  public:
    using IOUserClient::initWithTask;
    bool initWithTask(task_t task, void* security, UInt32 type) override {
        if (!super::initWithTask(task, security, type)) return false;
        openedType = type;
        return true;
    }
    // 99 is not the type the fixture opens with, so reading 7 later proves that initWithTask
    // stored it.
    UInt32 openedType = 99;
    IOByteCount seenIn = 0, seenOut = 0;
    uint64_t lastScalar = 0;

    IOReturn structMethod(void* in, void* out, IOByteCount inSize, IOByteCount* outSize) {
        // The sizes are kept before they are checked, so a test can see what arrived even when the
        // call is refused.
        seenIn = inSize;
        seenOut = *outSize;
        if (inSize != 8 || *outSize != 8) return kIOReturnBadArgument;
        std::memcpy(out, in, 8);
        // Flipping the first byte shows that the method itself ran and the input was not just
        // passed back: 0x01 becomes 0xFE.
        static_cast<unsigned char*>(out)[0] ^= 0xFF;
        return kIOReturnSuccess;
    }
    IOReturn addOne(uint64_t value, uint32_t* result) {
        *result = uint32_t(value + 1);
        return kIOReturnSuccess;
    }
    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override {
        static IOExternalMethod methods[] = {
            {nullptr, (IOMethod)&PlainClient::structMethod, kIOUCStructIStructO, 8, 8},
            {nullptr, (IOMethod)&PlainClient::addOne, kIOUCScalarIScalarO, 1, 1},
        };
        // The bound must match the number of entries above. A null return reaches the caller as
        // kIOReturnUnsupported, as selector 5 shows.
        if (index >= 2) return nullptr;
        *target = this;
        return &methods[index];
    }

    static IOReturn sScalarSum(OSObject* target, void*, IOExternalMethodArguments* a) {
        auto* self = OSDynamicCast(PlainClient, target);
        if (!self) return kIOReturnBadArgument;
        // Reading two inputs relies on the dispatch entry, which asks for exactly two scalars and
        // is checked before this function runs.
        self->lastScalar = a->scalarInput[0] + a->scalarInput[1];
        a->scalarOutput[0] = self->lastScalar;
        return kIOReturnSuccess;
    }
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* a,
                            IOExternalMethodDispatch* dispatch, OSObject* target, void* ref) override {
        // Each entry gives the function, scalars in, structure bytes in, scalars out and structure
        // bytes out. The two differ only in the structure input: none for selector 10, any size
        // for 11.
        static IOExternalMethodDispatch table[] = {
            {&PlainClient::sScalarSum, 2, 0, 1, 0},
            {&PlainClient::sScalarSum, 2, kIOUCVariableStructureSize, 1, 0},
        };
        // The range keeps selector - 10 within the table's two entries. A new entry needs the
        // upper limit raised with it.
        if (selector >= 10 && selector < 12) {
            dispatch = &table[selector - 10];
            if (!target) target = this;
        }
        return super::externalMethod(selector, a, dispatch, target, ref);
    }
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override {
        if (type != 1 || !buffer) return kIOReturnNoMemory;
        // The caller receives a reference of its own, so the client's reference stays valid until
        // free drops it.
        buffer->retain();
        *memory = buffer;
        *options = kIOMapReadOnly;
        return kIOReturnSuccess;
    }
    IOBufferMemoryDescriptor* buffer = nullptr;

  protected:
    void free() override {
        OSSafeReleaseNULL(buffer);
        super::free();
    }
};

OSDefineMetaClassAndStructors(PlainClient, IOUserClient)

    IOExternalMethodArguments noArguments() {
    IOExternalMethodArguments a;
    // Cleared fields mean null pointers and zero counts, so a test sets only what its call uses.
    std::memset(&a, 0, sizeof a);
    return a;
}

class UserClientKernelTest : public IOKitKernelTest {
  protected:
    void SetUp() override {
        IOKitKernelTest::SetUp();
        app = sim::createTask(600, "Client");
        provider = plugNub(1, 2, "provider");
        provider->setProperty(kIOUserClientClassKey, "PlainClient");
        IOUserClient* made = nullptr;
        ASSERT_EQ(provider->newUserClient(app, app, 7, nullptr, &made), kIOReturnSuccess);
        client = OSDynamicCast(PlainClient, made);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        client->terminate();
        client->release();
        unplug(provider);
        sim::killTask(app);
        sim::releaseTask(app);
        IOKitKernelTest::TearDown();
    }
    IOReturn call(uint32_t selector, IOExternalMethodArguments* a) {
        // The override in PlainClient declares no default arguments, so the call goes through the
        // base type, which supplies the last three. Being virtual, it still runs PlainClient's
        // version.
        return static_cast<IOUserClient*>(client)->externalMethod(selector, a);
    }
    task_t app = nullptr;
    TestNub* provider = nullptr;
    PlainClient* client = nullptr;
};

}  // namespace

TEST_F(UserClientKernelTest, TheProviderMakesItsUserClientClassAttachedAndStarted) {
    EXPECT_EQ(client->openedType, 7u);
    EXPECT_EQ(client->getProvider(), provider);
    IOUserClient* none = nullptr;
    TestNub* bare = plugNub(1, 2, "bare");
    EXPECT_EQ(bare->newUserClient(app, app, 0, nullptr, &none), kIOReturnUnsupported);
    EXPECT_EQ(none, nullptr);
    unplug(bare);
}

TEST_F(UserClientKernelTest, OlderStructureMethodsGetTheCallersSizesAsTheyAre) {
    unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[16] = {};
    // The older entry declares 8 bytes, yet 7 and 9 also reach structMethod, which refuses them
    // itself. It returns before copying, so out[0] keeps the 0xFE from the first round.
    for (uint32_t inSize : {8u, 7u, 9u}) {
        IOExternalMethodArguments a = noArguments();
        a.structureInput = in;
        a.structureInputSize = inSize;
        a.structureOutput = out;
        a.structureOutputSize = 8;
        IOReturn r = call(0, &a);
        EXPECT_EQ(client->seenIn, inSize);
        EXPECT_EQ(r, inSize == 8 ? kIOReturnSuccess : kIOReturnBadArgument);
    }
    EXPECT_EQ(out[0], 0xFE);
    IOExternalMethodArguments a = noArguments();
    EXPECT_EQ(call(5, &a), kIOReturnUnsupported);
}

TEST_F(UserClientKernelTest, OlderScalarMethodsHaveTheirCountsChecked) {
    uint64_t input = 41, output = 0;
    IOExternalMethodArguments a = noArguments();
    a.scalarInput = &input;
    a.scalarInputCount = 1;
    a.scalarOutput = &output;
    a.scalarOutputCount = 1;
    EXPECT_EQ(call(1, &a), kIOReturnSuccess);
    EXPECT_EQ(output, 42u);
    a.scalarInputCount = 2;
    EXPECT_EQ(call(1, &a), kIOReturnBadArgument);
}

TEST_F(UserClientKernelTest, DispatchEntriesCheckEveryCountAndSize) {
    uint64_t in[3] = {2, 3, 4}, out[2] = {};
    char structure[4] = {};
    struct Case {
        uint32_t selector, scalarsIn, structIn, scalarsOut;
        IOReturn expected;
    } cases[] = {
        {10, 2, 0, 1, kIOReturnSuccess},     {10, 3, 0, 1, kIOReturnBadArgument},
        {10, 2, 4, 1, kIOReturnBadArgument}, {10, 2, 0, 2, kIOReturnBadArgument},
        {11, 2, 4, 1, kIOReturnSuccess},  // a variable structure size takes any
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        IOExternalMethodArguments a = noArguments();
        a.scalarInput = in;
        a.scalarInputCount = c.scalarsIn;
        a.structureInput = structure;
        a.structureInputSize = c.structIn;
        a.scalarOutput = out;
        a.scalarOutputCount = c.scalarsOut;
        EXPECT_EQ(call(c.selector, &a), c.expected);
    }
    // Both accepted cases add in[0] and in[1], 2 + 3. The refused ones in between leave no other
    // sum behind.
    EXPECT_EQ(out[0], 5u);
}

TEST_F(UserClientKernelTest, MemoryOfATypeIsMappedAsTheClientHandsItOut) {
    // The client takes over this reference and releases it in free, so the test must not release
    // the buffer.
    client->buffer = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 4096);
    static_cast<char*>(client->buffer->getBytesNoCopy())[0] = 'Q';
    IOMemoryMap* map = client->mapClientMemory64(1, app, kIOMapAnywhere);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(map->getVirtualAddress())[0], 'Q');
    // The caller asked only for kIOMapAnywhere. The read-only bit was added by
    // clientMemoryForType.
    EXPECT_TRUE(map->getMapOptions() & kIOMapReadOnly);
    EXPECT_EQ(client->mapClientMemory64(2, app, kIOMapAnywhere), nullptr);
    map->release();
}
