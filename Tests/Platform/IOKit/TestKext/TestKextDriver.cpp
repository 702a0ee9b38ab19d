// A driver that lives only in a loadable bundle: the test host knows it by
// name once the bundle is loaded.
#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>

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
