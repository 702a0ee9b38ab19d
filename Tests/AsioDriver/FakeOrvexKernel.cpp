#include "FakeOrvexKernel.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <OSXDispatch.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>

#include <cstring>
#include <mutex>

namespace {

std::mutex gLock;
std::vector<fake::Request> gRequests;
fake::Script gScript;
bool gAttached = false;
int gOpen = 0;

}  // namespace

class FakeOrvexNub : public IOService {
    OSDeclareDefaultStructors(FakeOrvexNub);
};
OSDefineMetaClassAndStructors(FakeOrvexNub, IOService)

    class KVKernelDeviceTEMBRAORVEX : public IOService {
    OSDeclareDefaultStructors(KVKernelDeviceTEMBRAORVEX);
    typedef IOService super;

  public:
    IOBufferMemoryDescriptor* shared = nullptr;

    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        shared = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, gScript.blockSize);
        if (!shared) return false;
        std::memset(shared->getBytesNoCopy(), 0, gScript.blockSize);
        if (gScript.blockSize >= sizeof(DriverSM)) {
            auto* b = static_cast<DriverSM*>(shared->getBytesNoCopy());
            std::strcpy(b->mVendorText, "Tembra");
            std::strcpy(b->mProductText, "Orvex");
            std::strcpy(b->mDeviceName, "Orvex");
            std::strcpy(b->mDeviceUID, "VID_6B39_PID_0026_FAKE");
        }
        setProperty("deviceUID", "VID_6B39_PID_0026_FAKE");
        registerService();
        return true;
    }
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;
    using IOService::newUserClient;

  protected:
    void free() override {
        OSSafeReleaseNULL(shared);
        super::free();
    }
};
OSDefineMetaClassAndStructors(KVKernelDeviceTEMBRAORVEX, IOService)

    class FakeOrvexUserClient : public IOUserClient {
    OSDeclareDefaultStructors(FakeOrvexUserClient);
    typedef IOUserClient super;

  public:
    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        service = OSDynamicCast(KVKernelDeviceTEMBRAORVEX, provider);
        if (!service) return false;
        service->retain();
        std::lock_guard<std::mutex> g(gLock);
        ++gOpen;
        return true;
    }

    IOReturn userDispatch(void* in, void* out, IOByteCount inSize, IOByteCount* outSize) {
        if (!in || !out || !outSize || inSize != sizeof(OSXDispatch) || *outSize != sizeof(OSXDispatch))
            return kIOReturnBadArgument;
        OSXDispatch block;
        std::memcpy(&block, in, sizeof block);
        DriverSM* b = service->shared->getLength() >= sizeof(DriverSM)
                          ? static_cast<DriverSM*>(service->shared->getBytesNoCopy())
                          : nullptr;
        fake::Request r{block.iReq, block.iParam, 0, 0, 0, {}};
        std::memcpy(&r.word0, block.payload, 4);
        if (b) {
            r.counterAtCall = int32_t(b->cDriverConfigData.bIsConfiguring);
            r.configuredAtCall = b->cDriverConfigData.bIsConfigured;
            r.blockSettingsAtCall = b->mCurrentSettings;
        }
        {
            std::lock_guard<std::mutex> g(gLock);
            gRequests.push_back(r);
        }
        const IOReturn status = serve(block, b);
        if (status == kIOReturnSuccess) std::memcpy(out, &block, sizeof block);
        return status;
    }

    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override {
        static IOExternalMethod method = {nullptr, (IOMethod)&FakeOrvexUserClient::userDispatch,
                                          kIOUCStructIStructO, sizeof(OSXDispatch), sizeof(OSXDispatch)};
        if (index != 0) return nullptr;
        *target = this;
        return &method;
    }

    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override {
        *memory = nullptr;
        if (type != 1 || !service) return kIOReturnBadArgument;
        service->shared->retain();
        *memory = service->shared;
        *options = 0;
        return kIOReturnSuccess;
    }

    IOReturn clientClose() override {
        {
            std::lock_guard<std::mutex> g(gLock);
            --gOpen;
        }
        gAttached = false;
        OSSafeReleaseNULL(service);
        terminate();
        return kIOReturnSuccess;
    }

  protected:
    void free() override {
        OSSafeReleaseNULL(service);
        super::free();
    }

  private:
    IOReturn serve(OSXDispatch& block, DriverSM* b) {
        auto word = [&](size_t n) {
            uint32_t v;
            std::memcpy(&v, block.payload + 4 * n, 4);
            return v;
        };
        auto setWord = [&](size_t n, uint32_t v) { std::memcpy(block.payload + 4 * n, &v, 4); };
        switch (block.iReq) {
            case 1:
                if (b && gScript.configureSucceeds) {
                    b->mCurrentSettings.iInResolution = gScript.configuredBits;
                    b->mCurrentSettings.iOutResolution = gScript.configuredBits;
                    b->cDriverConfigData.bIsConfigured = 1;
                }
                return kIOReturnSuccess;
            case 2:
                if (gAttached) return kIOReturnBusy;
                gAttached = true;
                setWord(0, 0);
                return kIOReturnSuccess;
            case 3:
                if (!gAttached) return 0xE00002D9;
                gAttached = false;
                return kIOReturnSuccess;
            case 4: {
                const uint32_t chunk = word(0);
                const uint64_t at = uint64_t(chunk) * 256;
                if (gScript.failChunk >= 0 && chunk >= uint32_t(gScript.failChunk)) return kIOReturnError;
                if (at >= sizeof(APIDeviceInfo) && !gScript.chunkBytes) return kIOReturnBadArgument;
                int32_t bytes = int32_t(std::min<uint64_t>(
                    256, sizeof(APIDeviceInfo) - std::min<uint64_t>(at, sizeof(APIDeviceInfo))));
                if (gScript.chunkBytes) bytes = gScript.chunkBytes(chunk);
                std::memset(block.payload, 0, sizeof block.payload);
                const auto* info = reinterpret_cast<const uint8_t*>(&gScript.info);
                for (int32_t i = 0; i < bytes && i < 256 && at + i < sizeof(APIDeviceInfo); ++i)
                    block.payload[i] = info[at + i];
                block.iReq = bytes;
                return kIOReturnSuccess;
            }
            case 6:
                if (b) std::memcpy(&b->mCurrentSettings, block.payload, sizeof(QsChannelSettings));
                return kIOReturnSuccess;
            case 24:
                return kIOReturnSuccess;
            case 27:
                std::memcpy(block.payload, &gScript.clientID, 8);
                return kIOReturnSuccess;
            case 30:
                return kIOReturnSuccess;
            case 35:
                if (word(0) == 43) {
                    setWord(1, uint32_t(gScript.hogOwner));
                    return kIOReturnSuccess;
                }
                return kIOReturnBadArgument;
            default:
                return kIOReturnBadArgument;
        }
    }

    KVKernelDeviceTEMBRAORVEX* service = nullptr;
};
OSDefineMetaClassAndStructors(FakeOrvexUserClient, IOUserClient)

    IOReturn KVKernelDeviceTEMBRAORVEX::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                      OSDictionary*, IOUserClient** handler) {
    if (type != 0) return kIOReturnBadArgument;
    auto* client = new FakeOrvexUserClient;
    if (!client->initWithTask(owningTask, securityID, type) || !client->start(this)) {
        client->release();
        return kIOReturnBadArgument;
    }
    *handler = client;
    return kIOReturnSuccess;
}

namespace {

FakeOrvexNub* gNub = nullptr;

KVKernelDeviceTEMBRAORVEX* theService() {
    return gNub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, gNub->getClient()) : nullptr;
}

}  // namespace

namespace fake {

void install() {
    sim::bootIOKit();
    OSDictionary* p = OSDictionary::withCapacity(4);
    auto set = [&](const char* k, OSObject* v) {
        p->setObject(k, v);
        v->release();
    };
    set("IOClass", OSString::withCString("KVKernelDeviceTEMBRAORVEX"));
    set("IOProviderClass", OSString::withCString("FakeOrvexNub"));
    set("CFBundleIdentifier", OSString::withCString("com.tembra.orvex.usb"));
    sim::KextCatalogue::addPersonality(p);
    p->release();
}

void uninstall() {
    sim::KextCatalogue::reset();
}

void plug() {
    gNub = new FakeOrvexNub;
    gNub->init();
    gNub->setName("Orvex");
    gNub->attach(IOService::getServiceRoot());
    gNub->registerService();
}

void unplug() {
    if (!gNub) return;
    gNub->terminate();
    gNub->release();
    gNub = nullptr;
}

Script& script() {
    return gScript;
}

DriverSM& block() {
    return *static_cast<DriverSM*>(theService()->shared->getBytesNoCopy());
}

std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(gLock);
    return gRequests;
}

int count(int32_t number) {
    std::lock_guard<std::mutex> g(gLock);
    int n = 0;
    for (const Request& r : gRequests) n += r.number == number;
    return n;
}

void clear() {
    std::lock_guard<std::mutex> g(gLock);
    gRequests.clear();
    gScript = Script{};
    gAttached = false;
}

int openConnections() {
    std::lock_guard<std::mutex> g(gLock);
    return gOpen;
}

int liveKernelObjects() {
    sim::bootIOKit();
    return sim::liveOSObjects();
}

}  // namespace fake
