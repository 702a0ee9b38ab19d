/*
 * Plays the Orvex's kernel side inside the simulated IOKit, so that user-side code can open a
 * connection, map its memory and send requests whose answers a test chooses. install registers the
 * personality, plug publishes a nub for the service to match, and each opened connection gets a
 * user client of its own. A request enters through userDispatch, is recorded in gRequests and is
 * then answered by serve, steered by gScript. The driver block and input ring belong to the
 * service, an output ring to its connection. Helpers such as block, inputRing and message need a
 * plugged service, because they use it without a null check.
 */
#include "FakeOrvexKernel.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOMessage.h>
#include <IOKit/IOUserClient.h>
#include <OSXDispatch.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>

#include <CoreAudio/HostTime.h>

#include <cstring>
#include <mutex>

namespace {

// Guards gRequests, gOpen and gLastOutputRing, which test code reads while connections may be
// changing them.
std::mutex gLock;
std::vector<fake::Request> gRequests;
fake::Script gScript;
bool gAttached = false;
int gOpen = 0;
// Borrowed, not retained: the user client that made the ring owns it and clears this pointer in
// free.
IOBufferMemoryDescriptor* gLastOutputRing = nullptr;

// Starts the ring afresh: positions, time records and client state go back to zero. The channel
// and frame counts come from the computed shape, not straight from the argument.
void initRing(AudioSM& ring, uint32_t channels) {
    std::memset(&ring, 0, sizeof ring);
    const AudioSMShape shape = AudioSMShape::forChannels(channels);
    ring.mChannels = shape.channels;
    ring.mFrames = shape.frames;
    ring.mPublished = 1;
}

}  // namespace

class FakeOrvexNub : public IOService {
    OSDeclareDefaultStructors(FakeOrvexNub);
};
OSDefineMetaClassAndStructors(FakeOrvexNub, IOService)

    class KVKernelDeviceTEMBRAORVEX : public IOService {
    OSDeclareDefaultStructors(KVKernelDeviceTEMBRAORVEX);
    typedef IOService super;

  public:
    // Owned by the service and released in free. A connection that maps one of them takes its own
    // reference.
    IOBufferMemoryDescriptor* shared = nullptr;
    IOBufferMemoryDescriptor* input = nullptr;

    // Reads the script's blockSize once, so a test that wants another size has to set it before
    // plugging. If an allocation fails, free releases whichever buffer was made.
    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        shared = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, gScript.blockSize);
        input = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, kAudioSMSize);
        if (!shared || !input) return false;
        initRing(*static_cast<AudioSM*>(input->getBytesNoCopy()), 2);
        std::memset(shared->getBytesNoCopy(), 0, gScript.blockSize);
        // A block too small for DriverSM stays all zero, since writing the names would run past
        // its end. This is how a test presents a driver block of the wrong size.
        if (gScript.blockSize >= sizeof(DriverSM)) {
            auto* b = static_cast<DriverSM*>(shared->getBytesNoCopy());
            std::strcpy(b->mVendorText, "Tembra");
            std::strcpy(b->mProductText, "Orvex");
            std::strcpy(b->mDeviceName, "Orvex");
            std::strcpy(b->mDeviceUID, "VID_6B39_PID_0026_FAKE");
        }
        setProperty("deviceUID", "VID_6B39_PID_0026_FAKE");
        // Registration comes last, so whoever finds the service through matching sees finished
        // buffers and the deviceUID property.
        registerService();
        return true;
    }
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;
    using IOService::newUserClient;

  protected:
    void free() override {
        OSSafeReleaseNULL(shared);
        OSSafeReleaseNULL(input);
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
        // The service must outlive the provider's own interest in it. The reference is dropped in
        // clientClose or free, whichever comes first; the pointer is nulled there, so the second
        // does nothing.
        service->retain();
        std::lock_guard<std::mutex> g(gLock);
        ++gOpen;
        return true;
    }

    // Takes exactly one OSXDispatch in each direction. The work is done on a local copy, and the
    // caller's output is written only on success.
    IOReturn userDispatch(void* in, void* out, IOByteCount inSize, IOByteCount* outSize) {
        if (!in || !out || !outSize || inSize != sizeof(OSXDispatch) || *outSize != sizeof(OSXDispatch))
            return kIOReturnBadArgument;
        OSXDispatch block;
        std::memcpy(&block, in, sizeof block);
        if (gScript.beforeAnswer) {
            // The hook is copied out first, because it may replace or clear the script, which
            // would destroy the function object while it runs.
            const auto hook = gScript.beforeAnswer;
            hook(block);
            // A connection closed meanwhile has no service left.
            if (!service) return kIOReturnNotAttached;
        }
        DriverSM* b = service->shared->getLength() >= sizeof(DriverSM)
                          ? static_cast<DriverSM*>(service->shared->getBytesNoCopy())
                          : nullptr;
        // The record is taken after the hook and before serve, so it shows the state the request
        // met. For request 6, payload holds the new settings while blockSettingsAtCall still holds
        // the old ones.
        fake::Request r{block.iReq, block.iParam, 0, 0, 0, {}, {}};
        std::memcpy(&r.word0, block.payload, 4);
        std::memcpy(r.payload, block.payload, sizeof r.payload);
        if (b) {
            r.counterAtCall = int32_t(b->cDriverConfigData.bIsConfiguring);
            r.configuredAtCall = b->cDriverConfigData.bIsConfigured;
            r.blockSettingsAtCall = b->mCurrentSettings;
        }
        {
            // The lock covers just the push. serve runs without it, because an attach or detach
            // notifies clients, and their handlers may call functions here that take this
            // non-recursive lock.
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

    // Type 1 is the driver block, 4 the input ring and 5 this connection's output ring, made on
    // first request. The extra retain gives the caller its own reference.
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override {
        *memory = nullptr;
        if (!service) return kIOReturnBadArgument;
        IOBufferMemoryDescriptor* m = nullptr;
        if (type == 1) {
            m = service->shared;
        } else if (type == 4) {
            m = service->input;
        } else if (type == 5) {
            if (!output) {
                output = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, kAudioSMSize);
                if (!output) return kIOReturnNoMemory;
                // The output ring copies the input ring's channel count at this moment. A later
                // setInputChannels does not change a ring that already exists.
                initRing(*static_cast<AudioSM*>(output->getBytesNoCopy()), inputRing().mChannels);
                std::lock_guard<std::mutex> g(gLock);
                gLastOutputRing = output;
            }
            m = output;
        } else {
            return kIOReturnBadArgument;
        }
        m->retain();
        *memory = m;
        *options = 0;
        return kIOReturnSuccess;
    }

    IOReturn clientClose() override {
        {
            std::lock_guard<std::mutex> g(gLock);
            --gOpen;
        }
        // Detaching has to come before the service is released: it clears the slot in the
        // service's driver block and sends its notification through the service.
        detachRing();
        OSSafeReleaseNULL(service);
        terminate();
        return kIOReturnSuccess;
    }

  protected:
    void free() override {
        {
            std::lock_guard<std::mutex> g(gLock);
            // Forgets the ring before it is released, so fake::outputRing returns null instead of
            // a pointer into freed memory.
            if (gLastOutputRing == output) gLastOutputRing = nullptr;
        }
        OSSafeReleaseNULL(output);
        OSSafeReleaseNULL(service);
        super::free();
    }

  private:
    AudioSM& inputRing() { return *static_cast<AudioSM*>(service->input->getBytesNoCopy()); }
    AudioSM* outputRing() { return output ? static_cast<AudioSM*>(output->getBytesNoCopy()) : nullptr; }
    // Null once the connection is closed or when the block is smaller than DriverSM. Callers then
    // skip the bookkeeping but carry on.
    DriverSM* driverBlock() {
        return service && service->shared->getLength() >= sizeof(DriverSM)
                   ? static_cast<DriverSM*>(service->shared->getBytesNoCopy())
                   : nullptr;
    }

    // Needs the output ring to exist, so the client must have asked for memory type 5 first. The
    // scripted failure is tested after the busy and missing-ring checks and before anything
    // changes, so a refused attach leaves no trace. Slot 0 is the one used.
    IOReturn attachRing(uint32_t frames, uint32_t pid) {
        if (gAttached) return kIOReturnBusy;
        AudioSM* ring = outputRing();
        if (!ring) return 0xE00002BD;
        if (gScript.attachFails) return kIOReturnError;
        gAttached = true;
        if (DriverSM* b = driverBlock()) {
            ClientData& slot = b->mClients[0];
            slot.mIdentity = int32_t(pid);
            slot.mBufferFrameSize = frames;
            slot.mClientID = gScript.clientID;
            slot.mRingToken = 1;
            b->mNumAttachedClients += 1;
        }
        // The client starts at the input's current write position. The release store of the
        // running state follows, so a thread that reads that state with acquire also sees this
        // position.
        ring->mClientFramePos =
            __atomic_load_n(&inputRing().mWritePos, __ATOMIC_ACQUIRE);  // the feed writes it
        __atomic_store_n(&ring->mClientState, kAudioSMClientRunning, __ATOMIC_RELEASE);
        // Sent after the count is raised, because notify puts the current number of attached
        // clients in param1: 1 after a first attach, 0 after its detach.
        notify(STC_ClientAttached);
        return kIOReturnSuccess;
    }

    // As the kernel tells every client of an attach or detach.
    void notify(uint32_t type) {
        QS_StateChange change{};
        change.size = sizeof change;
        change.type = type;
        const DriverSM* b = driverBlock();
        change.param1 = b ? b->mNumAttachedClients : 0;
        change.issuer = gScript.clientID;
        service->messageClients(kIOMessageServicePropertyChange, &change, sizeof change);
    }

    // Without an attachment this returns an error and changes nothing, so clientClose can call it
    // whether or not a ring was attached.
    IOReturn detachRing() {
        if (!gAttached) return 0xE00002D9;
        gAttached = false;
        if (DriverSM* b = driverBlock()) {
            b->mClients[0] = ClientData{};
            b->mNumAttachedClients -= 1;
        }
        if (AudioSM* ring = outputRing()) ring->mClientState = kAudioSMClientIdle;
        if (service) notify(STC_ClientDetached);
        return kIOReturnSuccess;
    }

    // Answers in place: whatever the cases write into block becomes the reply, which userDispatch
    // copies out on success. b is null when the driver block is too small.
    IOReturn serve(OSXDispatch& block, DriverSM* b) {
        auto word = [&](size_t n) {
            uint32_t v;
            std::memcpy(&v, block.payload + 4 * n, 4);
            return v;
        };
        auto setWord = [&](size_t n, uint32_t v) { std::memcpy(block.payload + 4 * n, &v, 4); };
        switch (block.iReq) {
            case 1:
                // The request succeeds even when the script says configuring does not. The caller
                // can tell the difference only from bIsConfigured in the shared block.
                if (b && gScript.configureSucceeds) {
                    b->mCurrentSettings.iInResolution = gScript.configuredBits;
                    b->mCurrentSettings.iOutResolution = gScript.configuredBits;
                    b->cDriverConfigData.bIsConfigured = 1;
                }
                return kIOReturnSuccess;
            case 2: {
                const IOReturn r = attachRing(uint32_t(block.iParam), word(0));
                setWord(0, r == kIOReturnSuccess ? 0 : uint32_t(-1));
                return r;
            }
            case 3:
                return detachRing();
            case 4: {
                // Read before the payload is cleared below, as the reply overwrites the request.
                // Chunk n covers the bytes from n * 256, so chunk 2 starts at 512.
                const uint32_t chunk = word(0);
                const uint64_t at = uint64_t(chunk) * 256;
                // A negative failChunk switches this off. With failChunk 1, chunk 0 is answered
                // and those from 1 on fail.
                if (gScript.failChunk >= 0 && chunk >= uint32_t(gScript.failChunk)) return kIOReturnError;
                if (at >= sizeof(APIDeviceInfo) && !gScript.chunkBytes) return kIOReturnBadArgument;
                // The last chunk is cut to what is left. If the structure had 600 bytes, chunk 2
                // would carry 88, and chunk 3, starting at 768, would be refused above unless
                // chunkBytes is set.
                int32_t bytes = int32_t(std::min<uint64_t>(
                    256, sizeof(APIDeviceInfo) - std::min<uint64_t>(at, sizeof(APIDeviceInfo))));
                // The script may claim any count, even a negative one or more than a chunk holds.
                // The claim is returned in iReq as it stands, while the copy stops at 256 bytes
                // and at the structure's end.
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
            case 10:
            case 12:
            case 19:
            case 24:
            case 31:
            case 32:
                return kIOReturnSuccess;
            case 33:
                std::memcpy(block.payload, gScript.userConfig, sizeof gScript.userConfig);
                return kIOReturnSuccess;
            case 27:
                std::memcpy(block.payload, &gScript.clientID, 8);
                return kIOReturnSuccess;
            case 30:
                return kIOReturnSuccess;
            case 35:
                // Word 0 selects the sub-code and word 1 carries the value. After 44 stores 77 as
                // the hog owner, 43 returns 77 in word 1.
                switch (word(0)) {
                    case 43:
                        setWord(1, uint32_t(gScript.hogOwner));
                        return kIOReturnSuccess;
                    case 44:
                        gScript.hogOwner = int32_t(word(1));
                        return kIOReturnSuccess;
                    case 40:
                        return gScript.routingRefused ? kIOReturnBadArgument : kIOReturnSuccess;
                    default:
                        return kIOReturnBadArgument;
                }
            default:
                return kIOReturnBadArgument;
        }
    }

    KVKernelDeviceTEMBRAORVEX* service = nullptr;
    IOBufferMemoryDescriptor* output = nullptr;
};
OSDefineMetaClassAndStructors(FakeOrvexUserClient, IOUserClient)

    IOReturn KVKernelDeviceTEMBRAORVEX::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                      OSDictionary*, IOUserClient** handler) {
    if (type != 0) return kIOReturnBadArgument;
    auto* client = new FakeOrvexUserClient;
    // If init or start fails, the release drops the sole reference from new. On success that
    // reference passes to the caller through handler.
    if (!client->initWithTask(owningTask, securityID, type) || !client->start(this)) {
        client->release();
        return kIOReturnBadArgument;
    }
    *handler = client;
    return kIOReturnSuccess;
}

namespace {

FakeOrvexNub* gNub = nullptr;

// Null before plug, after unplug, and while no service of this class has attached to the nub.
KVKernelDeviceTEMBRAORVEX* theService() {
    return gNub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, gNub->getClient()) : nullptr;
}

}  // namespace

namespace fake {

void install() {
    sim::bootIOKit();
    OSDictionary* p = OSDictionary::withCapacity(4);
    // The dictionary retains what it is given, so the creation reference is released here and the
    // value lives as long as the dictionary needs it.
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

// The name is set before registerService, which starts matching. gNub keeps the creation reference
// until unplug.
void plug() {
    gNub = new FakeOrvexNub;
    gNub->init();
    gNub->setName("Orvex");
    gNub->attach(IOService::getServiceRoot());
    gNub->registerService();
}

// Does nothing when no nub is plugged, so a teardown may call it twice. Termination comes before
// the release, while the nub is still held.
void unplug() {
    if (!gNub) return;
    gNub->terminate();
    gNub->release();
    gNub = nullptr;
}

bool plugged() {
    return theService() != nullptr;
}

// Returned by reference, so a change takes effect from the next request that reads it.
Script& script() {
    return gScript;
}

DriverSM& block() {
    return *static_cast<DriverSM*>(theService()->shared->getBytesNoCopy());
}

// Returns a copy, which the test can walk through while further requests are recorded.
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

int countSubCode(uint32_t subCode) {
    std::lock_guard<std::mutex> g(gLock);
    int n = 0;
    for (const Request& r : gRequests) n += r.number == 35 && r.word0 == subCode;
    return n;
}

AudioSM& inputRing() {
    return *static_cast<AudioSM*>(theService()->input->getBytesNoCopy());
}

// Resets the ring completely, not just its channel count, so samples written earlier are no longer
// described by it.
void setInputChannels(uint32_t channels) {
    initRing(inputRing(), channels);
}

AudioSM* outputRing() {
    std::lock_guard<std::mutex> g(gLock);
    return gLastOutputRing ? static_cast<AudioSM*>(gLastOutputRing->getBytesNoCopy()) : nullptr;
}

// The time record always runs from frame 0 to the write position after the copy, so start is the
// host time of frame 0 even on a second call. At 48000 Hz, 480 frames written to a fresh ring end
// 10,000,000 ns after start. The rate must not be zero.
void writeInput(const int32_t* samples, uint32_t frames, uint32_t rate, uint64_t start) {
    AudioSM& ring = inputRing();
    ring.writeFrames(ring.shape(), samples, frames, 0, audioInt32CopySet);
    const uint32_t last = ring.mWritePos;
    AudioTSData& record = ring.mTSData[0];
    record.mFirstFrame = 0;
    record.mFirstHostTime = start;
    record.mLastFrame = last;
    record.mLastHostTime = start + AudioConvertNanosToHostTime(uint64_t(last) * 1000000000ull / rate);
    record.validate();
    // Stored last with release order, so a reader that loads it with acquire sees the samples and
    // the time record before it.
    __atomic_store_n(&ring.mPublished, 1u, __ATOMIC_RELEASE);
}

void message(uint32_t type, int32_t value, int32_t value2, uint64_t issuer) {
    QS_StateChange change{};
    change.size = sizeof change;
    change.type = type;
    change.param1 = value;
    change.param2 = value2;
    change.issuer = issuer;
    theService()->messageClients(kIOMessageServicePropertyChange, &change, sizeof change);
}

// Sends a message whose size field may disagree with what arrives. With 12, the field and the
// length are both 12; with 100, the field says 100 but 64 bytes are delivered, the limit of the
// local buffer.
void messageOfSize(uint32_t size) {
    uint8_t bytes[64] = {};
    std::memcpy(bytes, &size, sizeof size);
    const uint32_t type = STC_NewConfig;
    std::memcpy(bytes + 4, &type, sizeof type);
    theService()->messageClients(kIOMessageServicePropertyChange, bytes,
                                 size < sizeof bytes ? size : sizeof bytes);
}

// Resets the log, script and attachment between tests. gOpen and gLastOutputRing are left alone
// because they follow live user clients, which correct them as they close or are freed.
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

// Boots IOKit first, so objects made by booting are already in a baseline taken before install.
int liveKernelObjects() {
    sim::bootIOKit();
    return sim::liveOSObjects();
}

}  // namespace fake
