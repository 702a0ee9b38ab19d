// The MIDI driver's scope tracer: a named scope writes "+MIDI <name> <object>"
// when it opens and "-MIDI <name>" when it closes, and typed lines between,
// each indented by two blanks per open scope and written to the system log
// at warning priority as text (never as a format). An unnamed scope writes
// nothing and changes no depth. Any thread: the depth is one count for the
// whole process, so lines of scopes open on two threads at once are not
// indented exactly.
#pragma once

#include <atomic>
#include <cstdint>

class KVIOTrace {
  public:
    KVIOTrace(const char* name, const void* object);
    ~KVIOTrace();
    KVIOTrace(const KVIOTrace&) = delete;
    KVIOTrace& operator=(const KVIOTrace&) = delete;

    void trace(const char* text) const;
    void trace(const char* text, int a) const;
    void trace(const char* text, int a, int b) const;
    void trace(const char* text, int a, int b, int c) const;
    // The low 32 bits of the pointer, or the value, in hexadecimal.
    void tracex(const char* text, const void* pointer) const;
    void tracex(const char* text, int a) const;

    static std::atomic<int32_t> iCountNestedTraces;

  private:
    const char* m_name;
};
