/*
 * Follows one audio device and pushes its state to the window. qsapiInit reports devices to
 * IODriverCallback, which opens one, holds a reference in _ioDevice and calls IOSetData; a removal
 * or new configuration of that device leads there too. IOSetData decides between the two displays
 * by _ioDevice alone, so the pointer must be up to date before the call. Each successful open is
 * paired with a close and a release, on removal or in IOTerm.
 */
#include "io.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "CPanelClass.h"

USBDevice* _ioDevice = nullptr;
QS_DeviceDescriptor _ioDescriptor;

namespace {

constexpr const char* kServiceClass = "KVKernelDeviceTEMBRAORVEX";
// In microseconds, so 0.1 s; IOSetData blocks its caller that long on every refresh with a device.
constexpr useconds_t kSettleUs = 100000;

void show(long item, bool visible, const char* text) {
    if (controlDlg) controlDlg->ShowInfo(item, visible, 0, text);
}

void showNumber(long item, uint32_t value) {
    // The longest 32-bit number takes 11 characters and a terminator, which fits.
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(value));
    show(item, true, text);
}

// Rates are matched exactly, and anything else, 0 included, reads as 44.1 kHz. A further rate
// needs its own case.
const char* rateText(uint32_t rate) {
    switch (rate) {
        case 48000:
            return "48 kHz";
        case 88200:
            return "88.2 kHz";
        case 96000:
            return "96 kHz";
        default:
            return "44.1 kHz";
    }
}

}  // namespace

void IOInit() {
    // Must be null before qsapiInit, since the callback ignores arrivals while a device is held.
    _ioDevice = nullptr;
    _ioDescriptor.clear();
    GUID name = {};
    // The array starts zeroed and its last byte is never written, so the name stays terminated.
    std::strncpy(name, kServiceClass, sizeof name - 1);
    // The devices present are reported during this call.
    qsapiInit(IODriverCallback, nullptr, name);
    // Needed when no device was reported: no callback has then filled the window, and this shows
    // the NO DEVICE state.
    IOSetData();
}

void IOTerm() {
    if (_ioDevice) {
        _ioDevice->close();
        _ioDevice->release();
        _ioDevice = nullptr;
    }
    qsapiTerm();
}

void IODriverCallback(void*, USBDevice* device, QSAPI_CBEvent event) {
    switch (event) {
        case QSAPI_DeviceArrived:
            // The first device that opens is the one shown, for good.
            if (_ioDevice || !device) return;
            _ioDevice = device;
            _ioDevice->retain();
            // A failed open gives the reference back and empties the slot, so the next arrival
            // gets its turn.
            if (!_ioDevice->open(false)) {
                _ioDevice->release();
                _ioDevice = nullptr;
                return;
            }
            _ioDescriptor.clear();
            _ioDevice->getDeviceDescriptor(_ioDescriptor);
            IOSetData();
            return;
        case QSAPI_DeviceRemoved:
            // Removal of a device other than the held one changes nothing. Once the held one is
            // gone, a later arrival can take its place.
            if (!_ioDevice || device != _ioDevice) return;
            _ioDescriptor.clear();
            _ioDevice->close();
            _ioDevice->release();
            _ioDevice = nullptr;
            IOSetData();
            return;
        case QSAPI_NewConfiguration:
            if (_ioDevice && device == _ioDevice) IOSetData();
            return;
        default:
            return;
    }
}

void IOSetData() {
    if (!_ioDevice) {
        show(0, true, "Status: NO DEVICE");
        // The empty text for item 7 makes the controller show the installed driver's version
        // instead.
        for (long item : {1, 3, 4, 7}) show(item, true, "");
        for (long item : {6, 2, 5, 8}) show(item, false, "");
        if (controlDlg) controlDlg->Invalidate(true);
        return;
    }
    // The kernel extension settles a new configuration first.
    usleep(kSettleUs);
    QS_DeviceConfiguration c{};
    _ioDevice->getCurrentConfiguration(c);
    show(0, true, "Status: CONNECTED");
    show(1, true, _ioDevice->getProductString());
    showNumber(3, c.mInputChannels);
    showNumber(4, c.mOutputChannels);
    // One field serves both directions and shows the larger width: 16 bits in and 24 out gives 24.
    showNumber(2, c.mInputResolution > c.mOutputResolution ? c.mInputResolution : c.mOutputResolution);
    show(5, true, rateText(c.mSampleRate));

    QsVersion driver;
    _ioDevice->getDriverVersion(driver);
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d", int(driver.mMajor), int(driver.mMinor), int(driver.mStage));
    show(7, true, text);

    QsVersion firmware;
    _ioDevice->getFirmwareVersion(firmware, false);
    // The build is printed as a character, not a number: 1, 2, 3 and build 'b' give "1.2.3(kb)".
    std::snprintf(text, sizeof text, "%d.%d.%d(k%c)", int(firmware.mMajor), int(firmware.mMinor),
                  int(firmware.mStage), char(firmware.mBuild));
    show(6, true, text);

    AudioPerformanceReadback();
    if (controlDlg) controlDlg->Invalidate(true);
}

long AudioPerformance(long value) {
    return value;
}

void AudioPerformanceReadback() {
    show(8, false, "");
}
