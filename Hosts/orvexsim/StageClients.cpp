// Stage: the kernel extension's clients. With the Orvex plugged in and the
// service started, a process of the audio server and then one of the HAL
// plug-in use it as those plug-ins do: they find the service by its class
// name, listen for its state changes, open their connection, map the shared
// memory, configure the product with a new stream format, attach and detach
// their slot and read the capability block in 256-byte pieces.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <APIDeviceInfo.h>
#include <DriverSM.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// Plays two kinds of client against a freshly plugged device each, with one session routine for
// both. The connection type decides which rings are mapped and whether attach and detach travel as
// request blocks or as numbered calls; configuration and the capability block go through request
// blocks for both. Results are read back from the mapped driver block, which the kernel shares,
// and from state changes, so the session waits for the matching change before it trusts or prints
// what a configuration or detach did.
const char* stateChangeName(uint32_t type) {
    switch (type) {
        case STC_NewConfig:
            return "new configuration";
        case STC_CONFIGURATIONDONE:
            return "configuration done";
        case STC_ClientAttached:
            return "client attached";
        case STC_ClientDetached:
            return "client detached";
        case STC_INITCOMPLETE:
            return "initialisation complete";
        default:
            return "other";
    }
}

// The list is cleared after printing, so a second call shows only what came since the first. A
// zero issuer is tested before self, so the kernel is named even if self were zero.
void showStateChanges(sim::OrvexService& orvex, uint64_t self) {
    for (const QS_StateChange& c : orvex.stateChanges())
        orvexsim::say("     state change %u (%s), value %d, from %s\n", c.type, stateChangeName(c.type),
                      c.param1,
                      c.issuer == 0      ? "the kernel"
                      : c.issuer == self ? "this connection"
                                         : "another connection");
    orvex.clearStateChanges();
}

// Copying the bytes avoids any demand on the payload's alignment. The caller must keep the four
// bytes read from at within the payload.
uint32_t word(const OSXDispatch& block, size_t at = 0) {
    uint32_t v;
    std::memcpy(&v, block.payload + at, sizeof v);
    return v;
}

// The same block carries the question and the answer. The argument first fills the first four
// payload bytes, and reply receives the block even when the request failed, so a caller has to
// look at the returned status before using it.
IOReturn request(sim::OrvexConnection& c, int32_t number, uint32_t first = 0, OSXDispatch* reply = nullptr,
                 int32_t param = 0) {
    OSXDispatch block = sim::orvexRequest(number, param);
    std::memcpy(block.payload, &first, sizeof first);
    IOReturn r = c.request(block);
    if (reply) *reply = block;
    return r;
}

// One plug-in's session on its own connection. True when every step did
// what it should.
bool runClient(sim::OrvexService& orvex, KVDevice& device, uint32_t type) {
    const bool hal = type == sim::kOrvexAudioClient;
    bool ok = true;
    auto check = [&](bool good, const char* what) {
        if (!good) {
            orvexsim::say("   !! %s\n", what);
            ok = false;
        }
        return good;
    };

    IOReturn status = kIOReturnError;
    auto c = sim::OrvexConnection::open(orvex.service(), type, &status);
    orvexsim::say("   open connection type %u: 0x%08X\n", type, unsigned(status));
    if (!check(c != nullptr, "no connection")) return false;
    // Only this client type opens the service by call 0; call 1 near the end of the session is its
    // counterpart.
    if (!hal) check(c->call(0, {}, nullptr, 0) == kIOReturnSuccess, "the service did not open");

    void* blockAddress = nullptr;
    void* outputRing = nullptr;
    void* inputRing = nullptr;
    check(c->map(sim::kOrvexDriverBlock, &blockAddress) == kIOReturnSuccess, "driver block not mapped");
    check(c->map(hal ? sim::kOrvexHALInputRing : sim::kOrvexASInputRing, &inputRing) == kIOReturnSuccess,
          "input ring not mapped");
    check(c->map(hal ? sim::kOrvexHALOutputRing : sim::kOrvexASOutputRing, &outputRing) == kIOReturnSuccess,
          "output ring not mapped");
    auto* block = static_cast<const DriverSM*>(blockAddress);
    // The rest of the session reads its results from this block, so it cannot go on without it.
    // The ring addresses are only printed.
    if (!block) return false;
    orvexsim::say("   mapped: driver block at %p (kernel's at %p), rings at %p and %p\n", blockAddress,
                  static_cast<void*>(device.mpDriverSM), inputRing, outputRing);

    OSXDispatch reply{};
    // The reply begins with the eight-byte number that showStateChanges compares with each issuer,
    // so it has to be fetched before the first listing.
    request(*c, 27, 0, &reply);
    uint64_t self;
    std::memcpy(&self, reply.payload, sizeof self);

    // A new stream format: 44100 Hz, 2 in and 2 out at 24 bits.
    OSXDispatch configure = sim::orvexRequest(6);
    const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
    std::memcpy(configure.payload, &wanted, sizeof wanted);
    status = c->request(configure);
    orvexsim::say("   request 6 (new configuration 44100 Hz, 2/2 channels, 24 bits): 0x%08X\n",
                  unsigned(status));
    // Both changes are awaited before the driver block is read, since the request's own status
    // does not show that the new settings are in place.
    check(orvex.waitForStateChange(STC_CONFIGURATIONDONE), "no configuration-done state change");
    check(orvex.waitForStateChange(STC_NewConfig), "no new-configuration state change");
    showStateChanges(orvex, self);
    // A reference into the shared memory, not a copy: the fields are read as they stand when they
    // are printed and checked.
    const QsChannelSettings& s = block->mCurrentSettings;
    orvexsim::say("   driver block: configured %u, %u Hz, in %u x %u bits, out %u x %u bits\n",
                  block->cDriverConfigData.bIsConfigured, s.iFrequency, s.iInChannels, s.iInResolution,
                  s.iOutChannels, s.iOutResolution);
    // Only the flag and the rate decide; channels and resolutions are shown but not compared.
    check(block->cDriverConfigData.bIsConfigured == 1 && s.iFrequency == 44100, "not configured as asked");

    // Stays -1 when a call returns no output value, so the line below shows that no slot was
    // given.
    int64_t slot = -1;
    if (hal) {
        OSXDispatch attach{};
        status = request(*c, 2, 4242, &attach, 512);
        // The word is unsigned, so it goes through int32_t to keep its sign: 0xFFFFFFFF becomes -1
        // and not 4294967295.
        slot = int32_t(word(attach));
    } else {
        std::vector<uint64_t> out;
        // Here 512 is the call's scalar input and the slot its one scalar output, whereas the
        // request above passes 512 as the block's parameter and gets the slot in the payload.
        status = c->call(2, {512}, &out, 1);
        if (!out.empty()) slot = int64_t(out[0]);
    }
    orvexsim::say("   attach: 0x%08X, slot %lld, %d client(s) attached\n", unsigned(status),
                  static_cast<long long>(slot), block->mNumAttachedClients);
    check(status == kIOReturnSuccess, "attach failed");
    status = hal ? request(*c, 3) : c->call(3, {}, nullptr, 0);
    orvexsim::say("   detach: 0x%08X, %d client(s) attached\n", unsigned(status), block->mNumAttachedClients);
    // The listing that follows covers the attach as well, because nothing has been cleared since
    // the configuration was shown.
    check(orvex.waitForStateChange(STC_ClientDetached), "no detach state change");
    showStateChanges(orvex, self);

    std::vector<uint8_t> bytes;
    uint32_t chunks = 0;
    // The piece's index goes out in the first payload word and iReq comes back as its length. The
    // first refused index ends the loop, so a refusal of index 5 leaves chunks at 5, the number of
    // pieces received. The limit stops a service that never refuses: 400 pieces of 256 bytes are
    // 102400 bytes.
    for (; chunks < 400; ++chunks) {
        OSXDispatch piece{};
        if (request(*c, 4, chunks, &piece) != kIOReturnSuccess) break;
        bytes.insert(bytes.end(), piece.payload, piece.payload + piece.iReq);
    }
    // The size is compared first, so memcmp runs only when both sides hold the same number of
    // bytes.
    const bool same = bytes.size() == sizeof(APIDeviceInfo) &&
                      !std::memcmp(bytes.data(), device.getAPIDeviceInfoPtr(), bytes.size());
    orvexsim::say("   capability block: %zu bytes in %u pieces, %s the kernel's\n", bytes.size(), chunks,
                  same ? "the same as" : "NOT the same as");
    check(same, "capability block differs");
    if (same) {
        APIDeviceInfo info;
        // Reached only when the size matched exactly, so the copy fills the whole structure and
        // reads nothing past the received bytes.
        std::memcpy(&info, bytes.data(), sizeof info);
        orvexsim::say("     %04X:%04X, %d configuration(s)\n", info.m_uVendorID, info.m_uProductID,
                      info.m_uNumConfigurations);
    }

    if (!hal) c->call(1, {}, nullptr, 0);
    c->close();
    orvexsim::say("   connection closed\n");
    return ok;
}

}  // namespace

bool runClientsStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = true;
    struct Client {
        int pid;
        const char* name;
        uint32_t type;
        const char* plugIn;
    };
    // The type picks the path through runClient; the other fields serve the messages, the report
    // and the process that is made.
    const Client clients[] = {{88, "coreaudiod", sim::kOrvexAudioServerClient, "Audio Server plug-in"},
                              {512, "loginwindow", sim::kOrvexAudioClient, "HAL plug-in"}};
    // Each process meets a freshly plugged device.
    for (const Client& p : clients) {
        char announce[160];
        std::snprintf(announce, sizeof announce,
                      "== plugging in the Tembra Orvex; process %d \"%s\" uses it through the %s\n", p.pid,
                      p.name, p.plugIn);
        // Constructed inside the loop, so the device is gone at the end of each round and the
        // second process finds no slot or configuration left by the first.
        orvexsim::PluggedOrvex plug(stage, {}, announce);
        // An extension that did not load would fail the next client too, so the stage ends here; a
        // missing device only fails this round.
        if (!plug.loaded()) return false;
        KVDevice* device = plug.device();
        if (!device) {
            ok = false;
            continue;
        }
        orvexsim::Process process(p.pid, p.name);
        // The lookup and the whole session happen inside run, so they are made as this process.
        // The found service is released there too, while plug still exists.
        process.run([&] {
            std::unique_ptr<sim::OrvexService> found = sim::OrvexService::find();
            if (!found) {
                orvexsim::say("   !! service not found\n");
                ok = false;
            } else {
                // The session result is stored first, so that it reaches the report and ok even
                // when the other client has already failed.
                const bool served = runClient(*found, *device, p.type);
                report.add(std::string(p.name) + (served ? " served" : " FAILED"));
                ok = served && ok;
            }
        });
    }
    // The comparison comes after the loop, when both devices and processes have been destroyed,
    // and it runs whatever ok says.
    return census.check("clients", report) && ok;
}
