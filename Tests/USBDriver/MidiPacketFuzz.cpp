// Fuzzes what the device's MIDI pipe hands the kernel: the packet goes,
// in a heap block of exactly the bytes that came, through the parser of
// each device family (packet lengths of both speeds), into the MIDI block's
// input rings; then the output queue is drained with fill counts and
// positions taken from the input, as a client could scribble them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <MidiUserClientTEMBRAORVEX.h>
#include <WQ.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelLog.h>

namespace {

struct Family {
    uint16_t vendor, product;
};
constexpr Family kFamilies[] = {
    {0x6B39, 0x0026}, {0x4E82, 0x8041}, {0x4E82, 0x8048}, {0x5C17, 0xA192}, {0x4E82, 0x800E},
};
const WQ::InCompletionRoutine kParsers[] = {&WQ::inACR_DV9,   &WQ::inACR_M4_M4_C1, &WQ::inACR_M4_C1,
                                            &WQ::inACR_M1_C1, &WQ::inACR_Reg,      &WQ::inACR_KT580,
                                            &WQ::inACR_KH2300};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::KernelLog::setEcho(false);
    static const bool booted = (sim::bootIOKit(), true);
    (void)booted;
    // A service of its own, not started: its device object holds the transport.
    auto* service = new KVKernelDeviceTEMBRAORVEX;
    if (!service->init(nullptr) || !service->m_pDevice || !service->m_pDevice->mWQ.getMidiSM()) {
        service->release();
        return 0;
    }
    KVDevice& device = *service->m_pDevice;
    WQ& wq = device.mWQ;
    auto* client = new MidiUserClientTEMBRAORVEX;
    for (const Family& f : kFamilies)
        for (bool highSpeed : {true, false}) {
            device.mDevDesc.idVendor = f.vendor;
            device.mDevDesc.idProduct = f.product;
            wq.configurationDone(highSpeed);
            if (!wq.clientAttach(client)) continue;
            for (WQ::InCompletionRoutine parser : kParsers) {
                std::vector<uint8_t> packet(data, data + size);
                parser(&wq, packet.empty() ? nullptr : packet.data(), uint32_t(packet.size()));
            }
            wq.clientDetach(client);
        }
    // The consumer's side of an output queue whose words the input scribbled.
    if (size >= 6) {
        Queue64K& q = wq.getMidiSM()->mOut[0];
        std::memcpy(&q.mFill, data, 4);
        std::memcpy(&q.mReadPos, data + 4, 2);
        std::vector<uint8_t> out(Queue64K::kCapacity);
        q.get(out.data(), uint32_t(out.size()));
        q.drain();
        q.initNoMemSet();
    }
    client->release();
    service->release();
    sim::KernelLog::clear();
    return 0;
}
