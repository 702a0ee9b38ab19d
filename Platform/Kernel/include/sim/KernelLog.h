// What the kernel wrote with IOLog, for tests and the main job to read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

class KernelLog {
  public:
    // Whole lines, oldest first (at most capacity() of them are kept).
    static std::vector<std::string> lines();
    static std::vector<std::string> linesContaining(const std::string& text);
    static bool contains(const std::string& text);
    static size_t count();
    // Lines written since the machine booted, also those dropped from the buffer.
    static unsigned long long totalLines();
    static void clear();
    static size_t capacity();
    static void setCapacity(size_t lines);
    // Echo each line to standard output as it completes.
    static void setEcho(bool echo);
    // Gives every completed line to `sink` too (null removes it).
    static void setSink(void (*sink)(const std::string& line));
};

}  // namespace sim
