// The plug-in object's part as a device manager and its devices see it: a
// DeviceManagerClient that records what it is told, and on which thread.
#pragma once

#include <DeviceManagerClient.h>
#include <mach/mach_types.h>

#include <mutex>
#include <string>
#include <vector>

// Each callback overridden here goes through note, which appends the callback's name, the device
// pointer and the calling thread to one list under a mutex, so callbacks may come from several
// threads while a test looks on. Readers use reports, which hands out a copy of the list, or
// count, which works on such a copy. Devices are recorded without taking a reference, so compare a
// recorded pointer rather than follow it.
struct RecordingClient : DeviceManagerClient {
    struct Report {
        std::string what;
        KVOSXDevice* device;
        thread_t thread;
    };
    void deviceRemoved(KVOSXDevice* d) override { note("deviceRemoved", d); }
    // The comma expression records the call and then yields true, so the announcing side is told
    // of success whatever the device.
    bool deviceAdded(KVOSXDevice* d) override { return note("deviceAdded", d), true; }
    void onFramesizeChanged(KVOSXDevice* d) override { note("onFramesizeChanged", d); }
    void onLatencyChanged(KVOSXDevice* d) override { note("onLatencyChanged", d); }
    void onFormatChanged(KVOSXDevice* d) override { note("onFormatChanged", d); }
    void onFrequencyChanged(KVOSXDevice* d) override { note("onFrequencyChanged", d); }
    void onVolumeChanged(KVOSXDevice* d) override { note("onVolumeChanged", d); }
    void onMuteChanged(KVOSXDevice* d) override { note("onMuteChanged", d); }
    void onMonitorChanged(KVOSXDevice* d) override { note("onMonitorChanged", d); }
    void onDataSourceChanged(KVOSXDevice* d) override { note("onDataSourceChanged", d); }
    void onDeviceStopped(KVOSXDevice* d) override { note("onDeviceStopped", d); }
    void onOtherClientAttached(KVOSXDevice* d, int, int) override { note("onOtherClientAttached", d); }
    void onOtherClientDetached(KVOSXDevice* d, int) override { note("onOtherClientDetached", d); }
    void onQS_StateChange(KVOSXDevice* d, QS_StateChange*) override { note("onQS_StateChange", d); }

    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> g(m);
        return m_reports;
    }
    int count(const std::string& what) const {
        int n = 0;
        // Each match adds 1. The mutex is already free here, since reports() locks only while
        // copying.
        for (const Report& r : reports()) n += r.what == what;
        return n;
    }

  private:
    void note(const char* what, KVOSXDevice* d) {
        std::lock_guard<std::mutex> g(m);
        m_reports.push_back({what, d, current_thread()});
    }
    mutable std::mutex m;
    std::vector<Report> m_reports;
};
