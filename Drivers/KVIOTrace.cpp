/*
 * Writes nested trace lines through IOLog. A constructor prints a "+" line and raises the shared
 * nesting level, the value methods print beneath it, and the destructor lowers the level and
 * prints the "-" line. Each line begins with a number from traceCounterInc, then the indent, then
 * its text.
 */
#include "KVIOTrace.h"

#include <IOKit/IOLib.h>

int32_t KVIOTrace::iCountNestedTraces = 0;
uint32_t traceCounterTotal = 0;

// Uses the value after the increment, so the first line is "000001: ". Relaxed order is enough,
// since the number guards no other data.
void traceCounterInc() {
    uint32_t n = __atomic_add_fetch(&traceCounterTotal, 1u, __ATOMIC_RELAXED);
    IOLog("%06u: ", n);
}

static void indent(int32_t level) {
    for (int32_t i = 0; i < level; ++i) IOLog("  ");
}

void KVIOTrace::beginLine() const {
    traceCounterInc();
    indent(__atomic_load_n(&iCountNestedTraces, __ATOMIC_RELAXED));
}

KVIOTrace::KVIOTrace(const char* name, int value) : mName(name) {
    if (!mName) return;
    traceCounterInc();
    // The fetched level is the one before the increment, so the "+" line sits one step left of the
    // scope's value lines.
    indent(__atomic_fetch_add(&iCountNestedTraces, 1, __ATOMIC_RELAXED));
    IOLog("+%s %d\n", mName, value);
}

KVIOTrace::KVIOTrace(const char* name, const void* pointer) : mName(name) {
    if (!mName) return;
    traceCounterInc();
    indent(__atomic_fetch_add(&iCountNestedTraces, 1, __ATOMIC_RELAXED));
    IOLog("+%s 0x%p\n", mName, pointer);
}

KVIOTrace::~KVIOTrace() {
    // The constructors leave the level alone for a null name, so lowering it here would unbalance
    // the count.
    if (!mName) return;
    traceCounterInc();
    // The level after the decrement puts "-" under its "+": entered at 2, raised to 3, printed at
    // 2 again.
    indent(__atomic_sub_fetch(&iCountNestedTraces, 1, __ATOMIC_RELAXED));
    IOLog("-%s\n", mName);
}

void KVIOTrace::trace(const char* text) const {
    if (!mName) return;
    beginLine();
    IOLog("%s\n", text);
}

void KVIOTrace::trace(const char* text, int a) const {
    if (!mName) return;
    beginLine();
    IOLog("%s %d\n", text, a);
}

void KVIOTrace::trace(const char* text, int a, int b) const {
    if (!mName) return;
    beginLine();
    IOLog("%s %d %d\n", text, a, b);
}

void KVIOTrace::trace(const char* text, int a, int b, int c) const {
    if (!mName) return;
    beginLine();
    IOLog("%s %d %d %d\n", text, a, b, c);
}

void KVIOTrace::trace(const char* text, int a, int b, int c, int d) const {
    if (!mName) return;
    beginLine();
    IOLog("%s %d %d %d %d\n", text, a, b, c, d);
}

void KVIOTrace::tracex(const char* text, int a) const {
    if (!mName) return;
    beginLine();
    // The cast prints the bit pattern, so -1 shows as 0xFFFFFFFF.
    IOLog("%s 0x%08X\n", text, unsigned(a));
}

void KVIOTrace::tracex2(const char* text, int a, int b) const {
    if (!mName) return;
    beginLine();
    IOLog("%s 0x%08X 0x%08X\n", text, unsigned(a), unsigned(b));
}

void KVIOTrace::tracex3(const char* text, int a, int b, int c) const {
    if (!mName) return;
    beginLine();
    IOLog("%s 0x%08X 0x%08X 0x%08X\n", text, unsigned(a), unsigned(b), unsigned(c));
}

void KVIOTrace::traceptr1(const char* text, const void* p) const {
    if (!mName) return;
    beginLine();
    IOLog("%s 0x%p\n", text, p);
}

void KVIOTrace::traceptr2(const char* text, const void* p, const void* q) const {
    if (!mName) return;
    beginLine();
    IOLog("%s 0x%p 0x%p\n", text, p, q);
}

void KVIOTrace::traceptr_i(const char* text, const void* p, int a) const {
    if (!mName) return;
    beginLine();
    IOLog("%s 0x%p %d\n", text, p, a);
}

void KVIOTrace::traces(const char* text, const char* text2) const {
    if (!mName) return;
    beginLine();
    IOLog("%s %s\n", text, text2);
}
