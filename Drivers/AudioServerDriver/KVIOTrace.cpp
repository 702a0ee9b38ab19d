/*
 * Writes the trace lines of a scope straight to the system log as warnings, indented by a counter
 * that all threads share. A named scope raises the counter when it is built and lowers it when it
 * is destroyed; the typed methods in between only read it. Messages are passed as arguments and
 * not as the format, so a percent sign in one is printed as it stands.
 */
#include "KVIOTrace.h"

#include <syslog.h>

#include <cstring>

std::atomic<int> KVIOTrace::iCountNestedTraces{0};

namespace {

// "ASD " and two blanks per level fill at most 62 of the 64 characters.
constexpr int kMaxIndent = 29;

struct Prefix {
    char text[64];
    explicit Prefix(int depth) {
        std::memcpy(text, "ASD ", 4);
        // The clamp keeps the blanks inside the array: depth 35 is written like 29, with 58
        // blanks.
        int n = depth < 0 ? 0 : depth > kMaxIndent ? kMaxIndent : depth;
        std::memset(text + 4, ' ', size_t(n) * 2);
        text[4 + n * 2] = 0;
    }
};

// Reads the counter without changing it. Relaxed order is enough because the depth only sets the
// indent and guards no other data.
Prefix current() {
    return Prefix(KVIOTrace::iCountNestedTraces.load(std::memory_order_relaxed));
}

}  // namespace

// The value appears in the entry line alone and is not stored. The name is kept as a pointer, so
// its string must outlive the scope.
KVIOTrace::KVIOTrace(const char* name, int value) : m_name(name) {
    if (!m_name) return;
    Prefix p(iCountNestedTraces.fetch_add(1, std::memory_order_relaxed));
    syslog(LOG_WARNING, "+%s %s %i\n", p.text, m_name, value);
}

KVIOTrace::KVIOTrace(const char* name, const void* value) : m_name(name) {
    if (!m_name) return;
    Prefix p(iCountNestedTraces.fetch_add(1, std::memory_order_relaxed));
    syslog(LOG_WARNING, "+%s %s %p\n", p.text, m_name, value);
}

KVIOTrace::~KVIOTrace() {
    if (!m_name) return;
    // The depth after leaving, so entry and exit lines match: a scope opened at 0 raised the
    // counter to 1, and 1 - 1 gives 0 again.
    Prefix p(iCountNestedTraces.fetch_sub(1, std::memory_order_relaxed) - 1);
    syslog(LOG_WARNING, "-%s %s\n", p.text, m_name);
}

void KVIOTrace::trace(const char* message) const {
    if (m_name) syslog(LOG_WARNING, "%s %s\n", current().text, message);
}

void KVIOTrace::trace(const char* message, int a) const {
    if (m_name) syslog(LOG_WARNING, "%s %s %d\n", current().text, message, a);
}

void KVIOTrace::tracef(const char* message, double a) const {
    if (m_name) syslog(LOG_WARNING, "%s %s %.2f\n", current().text, message, a);
}

void KVIOTrace::trace(const char* message, int a, int b) const {
    if (m_name) syslog(LOG_WARNING, "%s %s %d %d\n", current().text, message, a, b);
}

void KVIOTrace::trace(const char* message, int a, int b, int c) const {
    if (m_name) syslog(LOG_WARNING, "%s %s %d %d %d\n", current().text, message, a, b, c);
}

void KVIOTrace::traceptr1(const char* message, const void* p) const {
    if (m_name) syslog(LOG_WARNING, "%s %s  %p\n", current().text, message, p);
}

void KVIOTrace::traceptr2(const char* message, const void* p, const void* q) const {
    if (m_name) syslog(LOG_WARNING, "%s %s  %p  %p\n", current().text, message, p, q);
}

void KVIOTrace::traceptr1_i(const char* message, const void* p, int a) const {
    if (m_name) syslog(LOG_WARNING, "%s %s  %p %d\n", current().text, message, p, a);
}

void KVIOTrace::tracex(const char* message, int a) const {
    if (m_name) syslog(LOG_WARNING, "%s %s 0x%08X\n", current().text, message, unsigned(a));
}

void KVIOTrace::tracex2(const char* message, int a, int b) const {
    if (m_name)
        syslog(LOG_WARNING, "%s %s 0x%08X 0x%08X\n", current().text, message, unsigned(a), unsigned(b));
}

void KVIOTrace::tracex3(const char* message, int a, int b, int c) const {
    if (m_name)
        syslog(LOG_WARNING, "%s %s 0x%08X 0x%08X 0x%08X\n", current().text, message, unsigned(a), unsigned(b),
               unsigned(c));
}

void KVIOTrace::trace4c(const char* message, unsigned code) const {
    if (!m_name) return;
    // The highest byte comes first, so 0x676F696E reads "goin"; the final zero ends the string for
    // %s.
    const char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
    syslog(LOG_WARNING, "%s %s %s\n", current().text, message, text);
}
