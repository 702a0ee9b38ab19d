/*
 * Puts the shared device logic on top of a stub host and collects its answers as plain figures.
 * QsDescribeDevice loads a ReadingHost with the capability block and, if there is one, a copy of
 * the driver block, and only then asks for families, rates, formats and the buffer range. That
 * order matters because the logic can draw only on what the host holds. The host's hooks refuse or
 * do nothing, so asking sends no request to a driver.
 */
#include "QsDeviceLogicSummary.h"

#include "QsAudioPluginClassCommons.h"

// The host keeps just a null pointer to this type, so a declaration without the definition is
// enough.
class OSXAsioRegistry;

namespace {

// A host that only reads: it has no connection, so every request fails, and
// it keeps no log.
class ReadingHost : public QsAudioPluginClassCommons<ReadingHost>, public PropertyItemHost {
  public:
    // Accepts the logic's trace calls and discards them.
    struct Trace {
        Trace(const char*, const void*) {}
        void trace(const char*) const {}
        void trace(const char*, int) const {}
    };
    static constexpr uint32_t kInputRingType = 6;
    static constexpr uint32_t kOutputRingType = 7;
    static constexpr const char* kLogPrefix = "";

    // Stays null when the caller has no driver block; otherwise points at the copy owned by
    // QsDescribeDevice, which must outlive every call on the host.
    DriverSM* m_pDriverSM = nullptr;
    AudioSM* mpAudioSM_In = nullptr;
    AudioSM* mpAudioSM_Out = nullptr;
    OSXDispatch m_cDispatch{};
    CAMutex m_cRequestMutex{"Device Request"};
    PropertyItem m_cBufferSize{this, ePropTypeUInt32};
    uint32_t m_uDefaultBufferSize = 256;
    uint32_t m_uPendingBufferSize = 0;
    uint32_t m_uHardwareState = 0;
    int32_t m_iClientSlot = -1;
    uint64_t m_uClientID = 0;
    APIDeviceInfo m_cDeviceInfo{};
    QsChannelSettings m_cTrueChannels{};
    QsChannelSettings m_cReportedChannels{};
    QsChannelSettings m_cRequestedChannels{};
    uint32_t m_uPendingChangeDirection = 0;
    uint32_t m_uFormatFlags[2] = {12, 12};
    uint32_t m_uFormatIDs[4] = {kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM};
    int32_t m_iFormatReentrancy = 0;
    OSXAsioRegistry* mpRegistry = nullptr;

    bool callDriver(int32_t) { return false; }
    void* mapSharedMemory(uint32_t, uint32_t) { return nullptr; }
    void unmapSharedMemory() {}
    void usbConfigureDevice() {}
    void updateLatencies() {}
    void updateSafetyOffsets() {}
    void checkRunningStream() {}
    void logLine(int, const char*) {}
    void onPropertyChanged(PropertyItem*) override {}
};

// Asks for the count first, sizes the list to it and then has it filled. A nonzero result from the
// fill empties the list, so a failure never shows up as zeroed formats.
std::vector<AudioStreamBasicDescription> formats(ReadingHost& host, bool input) {
    const uint32_t count = host.getStreamFormatNum(input, false);
    std::vector<AudioStreamBasicDescription> list(count);
    if (count && host.getStreamFormats(input, list.data(), count, false, kQsNoChannelCap) != 0) list.clear();
    return list;
}

}  // namespace

QsDeviceFigures QsDescribeDevice(const APIDeviceInfo& info, const DriverSM* driverBlock) {
    // On the heap because the capability block inside the host is 98584 bytes on its own, a lot
    // for a thread's stack.
    auto host = std::make_unique<ReadingHost>();
    host->m_cDeviceInfo = info;
    // The logic reads the block only; a copy keeps the caller's untouched.
    std::unique_ptr<DriverSM> block;
    if (driverBlock) {
        block = std::make_unique<DriverSM>(*driverBlock);
        host->m_pDriverSM = block.get();
        // All three settings start out equal to the block's current ones; without a block they
        // keep their zeros.
        host->m_cTrueChannels = host->m_cReportedChannels = host->m_cRequestedChannels =
            block->mCurrentSettings;
    }

    QsDeviceFigures figures;
    const struct {
        bool in;
        const char* name;
    } families[] = {
        {host->isZentropeCompatible(), "Zentrope-compatible"},
        {host->isKorvaneBulkInIsocOutDevice(), "bulk-in/isoc-out"},
        {host->isKorvaneBulkDevice(), "bulk"},
        {host->isZTR192Compatible(), "ZTR192"},
        {host->isAC3compatible(), "AC-3"},
    };
    // A device can belong to several families; one in both of the last two reads "ZTR192, AC-3".
    for (const auto& f : families)
        if (f.in) figures.family += (figures.family.empty() ? "" : ", ") + std::string(f.name);
    if (figures.family.empty()) figures.family = "no family";

    // Room for 8 rates, and the same 8 is passed as the limit. Only the lower end of each range is
    // reported.
    AudioValueRange ranges[8];
    const uint32_t n = host->getSampleRates(ranges, 8);
    for (uint32_t i = 0; i < n; ++i) figures.rates.push_back(uint32_t(ranges[i].mMinimum));

    figures.outputFormats = formats(*host, false);
    figures.inputFormats = formats(*host, true);
    figures.physicalOutputFormats = host->getStreamFormatNum(false, true);
    figures.physicalInputFormats = host->getStreamFormatNum(true, true);
    host->getFrameSizeRangeInt(figures.minFrames, figures.maxFrames);
    return figures;
}
