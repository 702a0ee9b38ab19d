// The Audio Server plug-in's scope tracer: an entry line when a named scope
// opens, an exit line when it closes and typed lines between, each a
// warning line of the system log that starts with "ASD " and two blanks per
// nesting level. An unnamed scope (null name) writes nothing and changes no
// depth, so the IO path pays one test. Any thread; the depth is the sum of
// every thread's open scopes.
#pragma once

#include <atomic>

class KVIOTrace {
  public:
    KVIOTrace(const char* name, int value);
    KVIOTrace(const char* name, const void* value);
    ~KVIOTrace();
    KVIOTrace(const KVIOTrace&) = delete;
    KVIOTrace& operator=(const KVIOTrace&) = delete;

    void trace(const char* message) const;
    void trace(const char* message, int a) const;
    void tracef(const char* message, double a) const;
    void trace(const char* message, int a, int b) const;
    void trace(const char* message, int a, int b, int c) const;
    void traceptr1(const char* message, const void* p) const;
    void traceptr2(const char* message, const void* p, const void* q) const;
    void traceptr1_i(const char* message, const void* p, int a) const;
    void tracex(const char* message, int a) const;
    void tracex2(const char* message, int a, int b) const;
    void tracex3(const char* message, int a, int b, int c) const;
    // The code as four characters, most significant byte first.
    void trace4c(const char* message, unsigned code) const;

    // Nesting depth of all named scopes of all threads.
    static std::atomic<int> iCountNestedTraces;

  private:
    const char* m_name;
};
