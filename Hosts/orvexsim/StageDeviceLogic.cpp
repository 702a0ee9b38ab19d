// Stage: the shared CoreAudio device logic. A process of the audio server
// opens the Audio Server connection, maps the driver block, reads the
// capability block in 256-byte pieces (audio request 4), and shows what the
// device logic of both CoreAudio plug-ins makes of them: the device's family,
// the sample rates it offers, the stream formats per direction and the
// buffer-size range.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <APIDeviceInfo.h>
#include <DriverSM.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <QsDeviceLogicSummary.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// What the process saw, printed once it is left: inside it standard output
// is the process's own.
std::string gLines;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gLines += line;
}

// The capability block as the plug-ins fetch it; false when a piece fails or
// the pieces do not add up to the block.
bool readCapabilities(sim::OrvexConnection& c, APIDeviceInfo& info) {
    std::vector<uint8_t> bytes;
    for (uint32_t chunk = 0; bytes.size() < sizeof info; ++chunk) {
        OSXDispatch piece = sim::orvexRequest(4);
        std::memcpy(piece.payload, &chunk, sizeof chunk);
        if (c.request(piece) != kIOReturnSuccess || piece.iReq <= 0 || piece.iReq > 256) break;
        bytes.insert(bytes.end(), piece.payload, piece.payload + piece.iReq);
    }
    if (bytes.size() != sizeof info) return false;
    std::memcpy(&info, bytes.data(), sizeof info);
    return true;
}

void printFormats(const char* direction, const std::vector<AudioStreamBasicDescription>& formats) {
    say("   %s formats (%zu):", direction, formats.size());
    double rate = -1;
    for (const AudioStreamBasicDescription& f : formats) {
        if (f.mSampleRate != rate) {
            rate = f.mSampleRate;
            say("\n     %6.0f Hz:", rate);
        }
        say(" %u", unsigned(f.mChannelsPerFrame));
    }
    say("%s\n", formats.empty() ? " none" : " channels, 32-bit");
}

bool showDeviceLogic(sim::OrvexConnection& c, orvexsim::StageReport& report) {
    c.call(0, {}, nullptr, 0);
    void* address = nullptr;
    if (c.map(sim::kOrvexDriverBlock, &address) != kIOReturnSuccess || !address) {
        say("   !! driver block not mapped\n");
        return false;
    }
    const auto* block = static_cast<const DriverSM*>(address);
    auto info = std::make_unique<APIDeviceInfo>();
    if (!readCapabilities(c, *info)) {
        say("   !! capability block not read\n");
        return false;
    }
    say("   capability block: %04X:%04X release %04X, %u configuration(s); %s speed\n", info->m_uVendorID,
        info->m_uProductID, info->m_uRelease, info->m_uNumConfigurations,
        block->mIsUSB2Device ? "high" : "full");

    const QsDeviceFigures f = QsDescribeDevice(*info, block);
    say("   family: %s\n", f.family.c_str());
    say("   sample rates:");
    for (uint32_t rate : f.rates) say(" %u", rate);
    say("%s\n", f.rates.empty() ? " none" : " Hz");
    printFormats("output", f.outputFormats);
    printFormats("input", f.inputFormats);
    say("   physical formats: %u output, %u input\n", f.physicalOutputFormats, f.physicalInputFormats);
    say("   buffer size: %u to %u frames\n", f.minFrames, f.maxFrames);

    report.add(f.family);
    report.add(std::to_string(f.rates.size()) + " rates");
    report.add(std::to_string(f.outputFormats.size()) + "/" + std::to_string(f.inputFormats.size()) +
               " formats out/in");
    report.add("frames " + std::to_string(f.minFrames) + ".." + std::to_string(f.maxFrames));
    c.unmap(sim::kOrvexDriverBlock, address);
    c.call(1, {}, nullptr, 0);
    return !f.rates.empty() && !f.outputFormats.empty() && f.maxFrames == 1024;
}

}  // namespace

bool runDeviceLogicStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = false;
    {
        sim::OrvexOptions options;
        orvexsim::PluggedOrvex plug(
            stage, options,
            "== plugging in the Tembra Orvex; the audio server's process reads it as the plug-ins do\n");
        if (!plug.loaded()) return false;
        auto* service = plug.service();
        if (service) {
            task_t task = sim::createTask(88, "coreaudiod");
            {
                sim::TaskScope in(task);
                std::unique_ptr<sim::OrvexService> found = sim::OrvexService::find();
                IOReturn status = kIOReturnError;
                auto c = found ? sim::OrvexConnection::open(found->service(), sim::kOrvexAudioServerClient,
                                                            &status)
                               : nullptr;
                say("   open connection type 3: 0x%08X\n", unsigned(status));
                if (c) {
                    ok = showDeviceLogic(*c, report);
                    c->close();
                }
            }
            sim::killTask(task);
            sim::releaseTask(task);
            orvexsim::sayText(gLines.c_str());
            gLines.clear();
        }
        plug.unplug();
    }
    return census.check("device-logic", report) && ok;
}
