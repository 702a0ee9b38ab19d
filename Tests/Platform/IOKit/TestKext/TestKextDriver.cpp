// A driver that lives only in a loadable bundle: the test host knows it by
// name once the bundle is loaded. Built as kernel code, it also shows that
// the user-client and memory headers build that way.
#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>

class TestKextDriver : public IOService {
    OSDeclareDefaultStructors(TestKextDriver);
    typedef IOService super;

  public:
    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        IOLog("TestKextDriver started on %s\n", provider->getName());
        setProperty("StartedFromBundle", true);
        registerService();
        return true;
    }
};

OSDefineMetaClassAndStructors(TestKextDriver, IOService)

    class TestKextClient : public IOUserClient {
    OSDeclareDefaultStructors(TestKextClient);
    typedef IOUserClient super;

  public:
    IOReturn dispatch(void* in, void* out, IOByteCount inSize, IOByteCount* outSize) {
        if (!in || !out || !outSize || inSize != *outSize) return kIOReturnBadArgument;
        return kIOReturnSuccess;
    }
    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override {
        static const IOExternalMethod methods[] = {
            {nullptr, (IOMethod)&TestKextClient::dispatch, kIOUCStructIStructO, 8, 8},
        };
        if (index >= 1) return nullptr;
        *target = this;
        return const_cast<IOExternalMethod*>(&methods[index]);
    }
    IOReturn clientMemoryForType(UInt32, IOOptionBits*, IOMemoryDescriptor** memory) override {
        IOBufferMemoryDescriptor* md = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 4096);
        *memory = md;
        return md ? kIOReturnSuccess : kIOReturnNoMemory;
    }
};

OSDefineMetaClassAndStructors(TestKextClient, IOUserClient)
