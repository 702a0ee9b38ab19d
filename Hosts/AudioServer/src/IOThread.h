// The audio server's IO thread of one device (AudioServerIO.cpp).
#pragma once

#include <sim/AudioServer.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace sim {

struct AudioServer::IOThread {
    AudioServerPlugInDriverRef driver = nullptr;
    AudioObjectID device = 0;
    AudioObjectID inputStream = 0, outputStream = 0;
    IOClient* client = nullptr;
    IOThreadOptions options;
    pid_t pid = 0;
    std::atomic<bool> run{true};
    std::atomic<bool> finished{false};
    // Holding the thread between two cycles for a configuration change.
    std::atomic<int> holds{0};
    std::atomic<bool> held{false};
    std::atomic<bool> resync{false};
    pthread_t thread{};
    bool joined = false;
    std::mutex lock;  // guards the report
    IOReport report;
    std::vector<int32_t> input, output;

    static void* body(void* self);
    void loop();
    // From the server's queue: waits until the thread stands between two
    // cycles (or has ended); resume lets it go on, reading the device's
    // figures again and taking up its timeline anew.
    void hold();
    void resume();
    // The device's figures into the report and the buffers.
    void readFigures();
};

}  // namespace sim
