// The stepped machine replays to the bit: one scenario run twice, each time in
// a fresh copy of this process (fork), gives the same transcript. The
// scenario is the kernel extension starting on the simulated Orvex and
// configuring it, then streaming through the IOUSBFamily pipes it bound
// (isochronous OUT and feedback IN, a bulk IN read) with every completion
// resubmitting its transfer, and a kernel thread that logs every 5 ms. The
// transcript: the device's request log and the OUT packets it received, what
// the completions saw, and every kernel log line with its machine time.
#include <gtest/gtest.h>

#include "ForkedRun.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBController.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <KVPipeDescriptor.h>
#include <kern/thread.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelLog.h>
#include <sim/KextCatalogue.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

namespace {

// Completions, the log sink and the scenario itself all append here as things happen, so comparing
// two transcripts compares the order of events as well as their text.
std::string gTranscript;

void note(const std::string& line) {
    gTranscript += line;
    gTranscript += '\n';
}

// The machine time goes into the line, so a message that comes out at a different moment makes the
// transcripts differ even when its text is the same.
void logLine(const std::string& line) {
    note("log " + std::to_string(sim::Clock::now()) + " " + line);
}

// Raised after the streaming period. A completion that sees it does not submit again, so the
// queued transfers run out during the next clock advance.
std::atomic<bool> gStopping{false};

// A transfer that its own completion submits again, for the next free frames.
struct IsocStream {
    const char* name = "";
    IOUSBPipe* pipe = nullptr;
    IOUSBController* bus = nullptr;
    IOBufferMemoryDescriptor* buffer = nullptr;
    IOUSBLowLatencyIsocFrame frames[8]{};
    IOUSBLowLatencyIsocCompletion completion{};
    // Shared by the four streams of one direction. Each submission takes the next free frames from
    // the same counter, whichever stream completes first. It points at a local of scenario(),
    // which therefore has to outlive the transfers.
    UInt64* nextFrame = nullptr;
    uint32_t entries = 8, framesPerTransfer = 1, bytes = 36;
    bool out = true;

    bool submit() {
        // The frames are claimed before the result is known, so a refused transfer leaves a gap in
        // the schedule and its frames are not handed out again.
        UInt64 start = *nextFrame;
        *nextFrame += framesPerTransfer;
        // The fill byte is the low byte of the start frame: a transfer for frame 0x1234 carries
        // 0x34. The packet lines log that byte, which ties a received packet to its transfer.
        if (out) memset(buffer->getBytesNoCopy(), int(start & 0xFF), entries * bytes);
        // The list is rebuilt for each submission, because the previous transfer left its status,
        // actual count and time stamp in it.
        for (uint32_t i = 0; i < entries; ++i) frames[i] = {0, UInt16(bytes), 0, 0};
        IOReturn r = out ? pipe->Write(buffer, start, entries, frames, &completion, 1)
                         : pipe->Read(buffer, start, entries, frames, &completion, 0);
        if (r != kIOReturnSuccess) note(std::string(name) + " refused " + std::to_string(r));
        return r == kIOReturnSuccess;
    }

    static void done(void* target, void*, IOReturn status, IOUSBLowLatencyIsocFrame* f) {
        auto* s = static_cast<IsocStream*>(target);
        std::string line = std::string(s->name) + " done " + std::to_string(sim::Clock::now()) + " " +
                           std::to_string(status) + " frame " + std::to_string(s->bus->GetFrameNumber());
        for (uint32_t i = 0; i < s->entries; ++i) line += " " + std::to_string(f[i].frActCount);
        note(line);
        // A failed or aborted transfer ends its chain here, so taking the device away does not set
        // off a loop of resubmissions.
        if (!gStopping && status == kIOReturnSuccess) s->submit();
    }
};

struct BulkStream {
    IOUSBPipe* pipe = nullptr;
    IOBufferMemoryDescriptor* buffer = nullptr;
    IOUSBCompletion completion{};
    unsigned index = 0;

    // The two zeros are the no-data and completion timeouts, so the read waits for data for as
    // long as it takes.
    bool submit() { return pipe->Read(buffer, 0, 0, 4096, &completion) == kIOReturnSuccess; }

    // remaining is the part of the 4096 bytes that did not arrive: 0 for a full read, more when a
    // short packet ended it.
    static void done(void* target, void*, IOReturn status, UInt32 remaining) {
        auto* s = static_cast<BulkStream*>(target);
        note("bulk " + std::to_string(s->index) + " done " + std::to_string(sim::Clock::now()) + " " +
             std::to_string(status) + " remaining " + std::to_string(remaining));
        if (!gStopping && status == kIOReturnSuccess) s->submit();
    }
};

std::atomic<bool> gTickerStop{false};
std::atomic<bool> gTickerDone{false};

void ticker(void*, int) {
    for (int n = 0; !gTickerStop; ++n) {
        IOLog("replay: tick %d\n", n);
        IOSleep(5);
    }
    // Has to come before thread_terminate, which does not return when a thread ends itself.
    gTickerDone = true;
    thread_terminate(current_thread());
}

// The whole scenario; what it saw ends up in gTranscript.
void scenario() {
    sim::bootIOKit();
    sim::KextCatalogue::reset();
    sim::KernelLog::clear();
    // The sink is in place before the extension is loaded and the device plugged in, so the log
    // lines of the start belong to the transcript too.
    sim::KernelLog::setSink(logLine);
    std::string error;
    if (!sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                        sim::KextCatalogue::Load::Never)) {
        note("ERROR loading the extension: " + error);
        return;
    }
    auto bus = std::make_unique<sim::USBBus>();
    auto orvex = std::make_shared<sim::OrvexDevice>();
    IOReturn status = kIOReturnError;
    // The extension has to be in the catalogue by now for matching to find it. The nub's client is
    // then the driver that attached; no client, or one of another class, gives a null service and
    // an ERROR line, on which the test fails.
    IOUSBDevice* nub = bus->plug(orvex, {1}, &status);
    auto* service = nub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient()) : nullptr;
    if (!service) {
        note("ERROR: no service");
        return;
    }
    {
        // The block ends the hold on the lock before the clock is advanced below.
        UserDispatchLock hold(service, "replay");
        note("configure " + std::to_string(service->reqConfigureDevice()));
    }
    KVDevice& d = *service->m_pDevice;
    if (!d.m_pcOutPipeIsoc || !d.m_pcInPipeFeedback || !d.m_pcBulkInPipe) {
        note("ERROR: pipes not bound");
        return;
    }

    thread_t thread = nullptr;
    kernel_thread_start(ticker, nullptr, &thread);

    IOUSBController* controller = bus->ioController();
    // Starting three frames ahead leaves time to queue the transfers before their first frame
    // comes. Both directions begin at the same frame.
    UInt64 nextOut = controller->GetFrameNumber() + 3, nextFeedback = nextOut;
    std::vector<std::unique_ptr<IsocStream>> isoc;
    // With four transfers in each direction, others are still queued while one completes: 4 frames
    // of OUT and 4 x 2 = 8 frames of feedback.
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<IsocStream>();
        s->name = "out";
        s->pipe = d.m_pcOutPipeIsoc->mUSBPipe;
        s->nextFrame = &nextOut;
        isoc.push_back(std::move(s));
        auto f = std::make_unique<IsocStream>();
        f->name = "feedback";
        f->pipe = d.m_pcInPipeFeedback->mUSBPipe;
        f->nextFrame = &nextFeedback;
        f->out = false;
        f->entries = 2;  // one a frame
        f->framesPerTransfer = 2;
        f->bytes = 3;  // what the Orvex sends
        isoc.push_back(std::move(f));
    }
    for (auto& s : isoc) {
        s->bus = controller;
        // 8 x 36 = 288 bytes holds a whole OUT transfer; a feedback transfer uses 2 x 3 = 6 of
        // them.
        s->buffer = IOBufferMemoryDescriptor::withCapacity(8 * 36, kIODirectionInOut);
        // The completion keeps a raw pointer to the stream. The stream is on the heap, so it stays
        // put, and the vector must live until the last completion has come in.
        s->completion = {s.get(), IsocStream::done, nullptr};
        s->submit();
    }
    std::vector<std::unique_ptr<BulkStream>> bulk;
    for (unsigned i = 0; i < 2; ++i) {
        auto b = std::make_unique<BulkStream>();
        b->index = i;
        b->pipe = d.m_pcBulkInPipe->mUSBPipe;
        b->buffer = IOBufferMemoryDescriptor::withCapacity(4096, kIODirectionIn);
        b->completion = {b.get(), BulkStream::done, nullptr};
        b->submit();
        bulk.push_back(std::move(b));
    }

    sim::Clock::advance(200 * sim::kNsPerMs);
    // Both flags change while the clock stands still, so the streams and the thread stop at the
    // same machine time in both runs.
    gStopping = true;
    gTickerStop = true;
    sim::Clock::advance(20 * sim::kNsPerMs);  // the last completions come in, the thread ends
    if (!gTickerDone) note("ERROR: the kernel thread did not end");
    // Drops the reference that kernel_thread_start handed out.
    thread_deallocate(thread);

    for (const sim::RequestRecord& r : orvex->requests(false))
        note("request " + std::to_string(r.timeNs) + " " + r.describe());
    for (const sim::PacketRecord& p : orvex->received(0x01)) {
        std::string line = "packet " + std::to_string(p.frame) + "." + std::to_string(p.microframe) + " " +
                           std::to_string(p.timeNs) + " " + std::to_string(p.bytes.size());
        if (!p.bytes.empty()) line += " " + std::to_string(p.bytes[0]);
        note(line);
    }
    // The order matters: unplug, let the teardown run for 10 ms, and only then free the buffers
    // and the bus. The sink goes last, so the log lines of the teardown are compared as well.
    bus->unplug(nub);
    sim::Clock::advance(10 * sim::kNsPerMs);
    for (auto& s : isoc) s->buffer->release();
    for (auto& b : bulk) b->buffer->release();
    bus.reset();
    sim::KernelLog::setSink(nullptr);
}

// Text after the last newline is dropped; note() ends its lines with one, so nothing of a whole
// transcript is lost.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

size_t countStarting(const std::vector<std::string>& all, const char* prefix) {
    size_t n = 0;
    for (auto& l : all) n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST(SteppedReplay, TheSameScenarioGivesTheSameRecordsAndKernelLogToTheBit) {
    // Each run in a fresh copy of this process, its transcript back.
    const auto run = [] {
        scenario();
        return gTranscript;
    };
    const ForkedRun a = startForked(run);
    const ForkedRun b = startForked(run);
    const std::vector<std::string> first = lines(outputOf(a));
    const std::vector<std::string> second = lines(outputOf(b));

    // The scenario did what it is about.
    for (auto& l : first) ASSERT_EQ(l.rfind("ERROR", 0), std::string::npos) << l;
    EXPECT_EQ(countStarting(first, "configure 0"), 1u);
    EXPECT_GE(countStarting(first, "request "), 10u);   // enumeration, start, configuration
    // 200 ms hold 1600 microframes; the limit leaves room for the first frames and the end. In the
    // same way, one-frame OUT transfers give about 200 completions and two-frame feedback
    // transfers about 100.
    EXPECT_GE(countStarting(first, "packet "), 1500u);  // 200 ms of microframes
    EXPECT_GE(countStarting(first, "out done "), 190u);
    EXPECT_GE(countStarting(first, "feedback done "), 90u);
    EXPECT_GE(countStarting(first, "bulk "), 200u);
    EXPECT_GE(countStarting(first, "log "), 100u);
    bool ticked = false;
    // At 5 ms a tick, number 30 falls about 150 ms in, which shows that the thread kept running
    // beside the streams.
    for (auto& l : first) ticked |= l.find("replay: tick 30") != std::string::npos;
    EXPECT_TRUE(ticked);

    // The sizes are compared first so that the loop cannot index past the end of the second run.
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], second[i]) << "line " << i;
}

}  // namespace
