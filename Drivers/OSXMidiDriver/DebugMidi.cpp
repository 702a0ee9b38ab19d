/*
 * Writes an indented call trace to syslog. A KVIOTrace logs a plus line when built and a minus
 * line when destroyed, with its trace calls one level deeper between them. One counter holds the
 * depth for all threads, so concurrent traces shift each other's indentation. A null name silences
 * the object and leaves the counter alone.
 */
#include "DebugMidi.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::atomic<int32_t> KVIOTrace::iCountNestedTraces{0};

namespace {

constexpr size_t kLineSize = 256;

// On 64-bit systems, pointers that differ only in the upper half print alike.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Indents by `depth` and formats the rest into one 256-byte line; a longer
// line is cut.
__attribute__((format(printf, 2, 3))) void writeLine(int32_t depth, const char* format, ...) {
    char line[kLineSize];
    size_t indent = depth > 0 ? size_t(depth) * 2 : 0;
    // Depth 128 would give 256; capped at 255, only the terminating zero still fits.
    if (indent > kLineSize - 1) indent = kLineSize - 1;
    std::memset(line, ' ', indent);
    line[indent] = 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + indent, kLineSize - indent, format, args);
    va_end(args);
    syslog(LOG_WARNING, "%s", line);
}

int32_t depth() {
    return KVIOTrace::iCountNestedTraces.load(std::memory_order_relaxed);
}

}  // namespace

KVIOTrace::KVIOTrace(const char* name, const void* object) : m_name(name) {
    if (!m_name) return;
    writeLine(iCountNestedTraces.fetch_add(1, std::memory_order_relaxed), "+MIDI %s 0x%08X\n", m_name,
              low32(object));
}

KVIOTrace::~KVIOTrace() {
    if (!m_name) return;
    // fetch_sub returns the old count: entering at depth 2 raised it to 3, so 3 - 1 matches the
    // plus line.
    writeLine(iCountNestedTraces.fetch_sub(1, std::memory_order_relaxed) - 1, "-MIDI %s\n", m_name);
}

void KVIOTrace::trace(const char* text) const {
    if (m_name) writeLine(depth(), "%s\n", text);
}

void KVIOTrace::trace(const char* text, int a) const {
    if (m_name) writeLine(depth(), "%s %d\n", text, a);
}

void KVIOTrace::trace(const char* text, int a, int b) const {
    if (m_name) writeLine(depth(), "%s %d %d\n", text, a, b);
}

void KVIOTrace::trace(const char* text, int a, int b, int c) const {
    if (m_name) writeLine(depth(), "%s %d %d %d\n", text, a, b, c);
}

void KVIOTrace::tracex(const char* text, const void* pointer) const {
    if (m_name) writeLine(depth(), "%s 0x%08X\n", text, low32(pointer));
}

// Negative values print as two's complement: -1 gives 0xFFFFFFFF.
void KVIOTrace::tracex(const char* text, int a) const {
    if (m_name) writeLine(depth(), "%s 0x%08X\n", text, unsigned(a));
}
