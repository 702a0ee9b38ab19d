// The HAL plug-in's scope tracer: an entry line when a named scope opens, an
// exit line when it closes and typed lines between, written through DbgPrint
// with the prefix "HAL: " and two blanks per nesting level. A scope carries
// an object pointer, shown in its entry and exit lines. An unnamed scope
// (null name) writes nothing and changes no depth. Host threads, the main run
// loop and the IO threads trace at once; the depth is their sum.
#pragma once

#include <atomic>

class KVIOTrace {
  public:
    KVIOTrace(const char* name, const void* object);
    KVIOTrace(const char* name, int number);  // the scope's object is null
    ~KVIOTrace();
    KVIOTrace(const KVIOTrace&) = delete;
    KVIOTrace& operator=(const KVIOTrace&) = delete;

    void trace(const char* label) const;
    void trace(const char* label, int a) const;
    void trace(const char* label, int a, int b) const;
    void trace(const char* label, int a, int b, int c) const;
    void tracex(const char* label, int a) const;
    void tracex2(const char* label, int a, int b) const;
    void tracex3(const char* label, int a, int b, int c) const;
    void traceptr1(const char* label, const void* p) const;
    void traceptr2(const char* label, const void* p, const void* q) const;
    void traceptr1_i(const char* label, const void* p, int a) const;
    void tracef(const char* label, double a) const;
    // The code's four bytes as characters, highest first.
    void trace4c(const char* label, unsigned code) const;

    // Nesting level of all named scopes of all threads.
    static std::atomic<int> iCountNestedTraces;

  private:
    const void* m_object;
    const char* m_name;
};
