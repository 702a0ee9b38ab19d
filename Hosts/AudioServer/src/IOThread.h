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
    std::atomic<bool> run{true};
    pthread_t thread{};
    bool joined = false;
    std::mutex lock;  // guards the report
    IOReport report;
    std::vector<int32_t> input, output;

    static void* body(void* self);
    void loop();
};

}  // namespace sim
