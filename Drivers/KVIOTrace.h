// Scope tracer: an entry line when a named scope opens, an exit line when it
// closes, value lines in between, indented two spaces per nesting level. An
// unnamed tracer (null name) writes nothing. Any thread may trace; the level
// and the line counter are shared by all of them.
#pragma once

#include <cstdint>

class KVIOTrace {
  public:
    KVIOTrace(const char* name, int value);
    KVIOTrace(const char* name, const void* pointer);
    ~KVIOTrace();
    KVIOTrace(const KVIOTrace&) = delete;
    KVIOTrace& operator=(const KVIOTrace&) = delete;

    void trace(const char* text) const;
    void trace(const char* text, int a) const;
    void trace(const char* text, int a, int b) const;
    void trace(const char* text, int a, int b, int c) const;
    void trace(const char* text, int a, int b, int c, int d) const;
    void tracex(const char* text, int a) const;
    void tracex2(const char* text, int a, int b) const;
    void tracex3(const char* text, int a, int b, int c) const;
    void traceptr1(const char* text, const void* p) const;
    void traceptr2(const char* text, const void* p, const void* q) const;
    void traceptr_i(const char* text, const void* p, int a) const;
    void traces(const char* text, const char* text2) const;

    // Nesting level of all named scopes of all threads.
    static int32_t iCountNestedTraces;

  private:
    void beginLine() const;
    const char* mName;
};

// Lines written by named tracers since load; each line's number.
extern uint32_t traceCounterTotal;
// Raises the counter and writes the "%06d: " line prefix.
void traceCounterInc();
