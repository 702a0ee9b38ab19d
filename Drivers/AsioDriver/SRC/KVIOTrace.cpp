/*
 * Writes the trace lines of a scope through DbgPrint, indented by a counter that all threads
 * share. The constructors raise the counter and the destructor lowers it, so a line traced between
 * them sits one level deeper than the scope's own entry line. Each method tests the name first,
 * which makes an unnamed scope silent.
 */
#include "KVIOTrace.h"

#include <cstring>

#include "DbgPrint.h"

std::atomic<int> KVIOTrace::iCountNestedTraces{0};

namespace {

// "HAL: " and two blanks for each of at most 29 levels: 63 characters and the end.
constexpr int kMaxIndent = 29;

struct Prefix {
    char text[64];
    explicit Prefix(int depth) {
        std::memcpy(text, "HAL: ", 5);
        // Deeper levels share the indent of level 29, so the text cannot outgrow the array: depth
        // 40 still gives 58 blanks.
        int n = depth < 0 ? 0 : depth > kMaxIndent ? kMaxIndent : depth;
        std::memset(text + 5, ' ', size_t(n) * 2);
        text[5 + n * 2] = 0;
    }
};

Prefix current() {
    return Prefix(KVIOTrace::iCountNestedTraces.load(std::memory_order_relaxed));
}

}  // namespace

// Only the pointer to the name is kept, so the string must live until the destructor has printed
// it.
KVIOTrace::KVIOTrace(const char* name, const void* object) : m_object(object), m_name(name) {
    if (!m_name) return;
    // fetch_add returns the depth before this scope, so an outermost scope is written without
    // indent.
    Prefix p(iCountNestedTraces.fetch_add(1, std::memory_order_relaxed));
    DbgPrint("+%s %s %p\n", p.text, m_name, m_object);
}

KVIOTrace::KVIOTrace(const char* name, int number) : m_object(nullptr), m_name(name) {
    if (!m_name) return;
    Prefix p(iCountNestedTraces.fetch_add(1, std::memory_order_relaxed));
    DbgPrint("+%s %s %i\n", p.text, m_name, number);
}

KVIOTrace::~KVIOTrace() {
    if (!m_name) return;
    // fetch_sub also returns the earlier value; one less puts the exit line at the depth of the
    // entry line: entered at 2, the counter reads 3 here and 2 is printed, unless other threads
    // moved it.
    Prefix p(iCountNestedTraces.fetch_sub(1, std::memory_order_relaxed) - 1);
    DbgPrint("-%s %s %p\n", p.text, m_name, m_object);
}

void KVIOTrace::trace(const char* label) const {
    if (m_name) DbgPrint("%s %s\n", current().text, label);
}

void KVIOTrace::trace(const char* label, int a) const {
    if (m_name) DbgPrint("%s %s %d\n", current().text, label, a);
}

void KVIOTrace::trace(const char* label, int a, int b) const {
    if (m_name) DbgPrint("%s %s %d %d\n", current().text, label, a, b);
}

void KVIOTrace::trace(const char* label, int a, int b, int c) const {
    if (m_name) DbgPrint("%s %s %d %d %d\n", current().text, label, a, b, c);
}

void KVIOTrace::tracex(const char* label, int a) const {
    if (m_name) DbgPrint("%s %s 0x%08X\n", current().text, label, unsigned(a));
}

void KVIOTrace::tracex2(const char* label, int a, int b) const {
    if (m_name) DbgPrint("%s %s 0x%08X 0x%08X\n", current().text, label, unsigned(a), unsigned(b));
}

void KVIOTrace::tracex3(const char* label, int a, int b, int c) const {
    if (m_name)
        DbgPrint("%s %s 0x%08X 0x%08X 0x%08X\n", current().text, label, unsigned(a), unsigned(b),
                 unsigned(c));
}

void KVIOTrace::traceptr1(const char* label, const void* p) const {
    if (m_name) DbgPrint("%s %s  %p\n", current().text, label, p);
}

void KVIOTrace::traceptr2(const char* label, const void* p, const void* q) const {
    if (m_name) DbgPrint("%s %s  %p  %p\n", current().text, label, p, q);
}

void KVIOTrace::traceptr1_i(const char* label, const void* p, int a) const {
    if (m_name) DbgPrint("%s %s  %p %d\n", current().text, label, p, a);
}

void KVIOTrace::tracef(const char* label, double a) const {
    if (m_name) DbgPrint("%s %s %.2f\n", current().text, label, a);
}

void KVIOTrace::trace4c(const char* label, unsigned code) const {
    if (!m_name) return;
    // 0x676C6F62 becomes "glob". The fifth element ends the string, and a zero byte within the
    // code ends it sooner.
    const char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
    DbgPrint("%s %s %s\n", current().text, label, text);
}
