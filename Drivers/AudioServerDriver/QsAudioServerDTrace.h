// The DTrace provider QsAudioServer: seven user-level probes at the points of
// the IO cycle and of the time-stamp estimator where timing is decided. Each
// site is a disabled USDT probe with an is-enabled test; the arguments are
// computed only when a tracer (or a test's recorder) has enabled the probe.
// Every argument goes as a 64-bit value; floating values are cut to integers.
#pragma once

// Must come before sys/sdt.h: with it set, that header records the address of each probe's
// semaphore beside the probe site, which tells a tracer which word to raise. Without it the words
// would stay 0 and only a recorder could make the enabled tests below true.
#define _SDT_HAS_SEMAPHORES 1
#include <dtrace/usdt.h>
#include <sys/sdt.h>

#include <cstdint>

// A tracer counts itself in and out of this 16-bit word, so the type must stay unsigned short here
// and in the definition. Nonzero means at least one tracer is attached.
extern "C" unsigned short QsAudioServer_zeroTimeStampMonitor_semaphore;
extern "C" unsigned short QsAudioServer_inputMonitor_semaphore;
extern "C" unsigned short QsAudioServer_outputMonitor_semaphore;
extern "C" unsigned short QsAudioServer_inputOverloadMonitor_semaphore;
extern "C" unsigned short QsAudioServer_latencyMonitor_semaphore;
extern "C" unsigned short QsAudioServer_lrMonitor_semaphore;
extern "C" unsigned short QsAudioServer_driftCorrectionMonitor_semaphore;

// The branch hint favours the disabled case. With the word at 0 the recorder test still runs, so a
// disabled site costs one load, one compare and that test.
#define QSAUDIOSERVER_ZEROTIMESTAMPMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_zeroTimeStampMonitor_semaphore != 0, 0) || __dtrace_recording())
// Belongs under the matching ENABLED test: the macro does not look at the semaphore itself, so an
// unguarded use would compute its arguments every time. The array evaluates each argument once,
// from a0 to a3, and gives probe and recorder the same values. The do-while(0) makes it one
// statement, usable in an if without braces.
#define QSAUDIOSERVER_ZEROTIMESTAMPMONITOR(a0, a1, a2, a3)                                                 \
    do {                                                                                                   \
        const uint64_t _qs_args[4] = {__dtrace_argument(a0), __dtrace_argument(a1), __dtrace_argument(a2), \
                                      __dtrace_argument(a3)};                                              \
        STAP_PROBE4(QsAudioServer, zeroTimeStampMonitor, _qs_args[0], _qs_args[1], _qs_args[2],            \
                    _qs_args[3]);                                                                          \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "zeroTimeStampMonitor", 4, _qs_args);   \
    } while (0)

#define QSAUDIOSERVER_INPUTMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_inputMonitor_semaphore != 0, 0) || __dtrace_recording())
// The array size, the digit in STAP_PROBE6 and the count given to the recorder must agree. The
// recorder gets only a pointer and that count, so too large a count would let it read past the
// array.
#define QSAUDIOSERVER_INPUTMONITOR(a0, a1, a2, a3, a4, a5)                                                  \
    do {                                                                                                    \
        const uint64_t _qs_args[6] = {__dtrace_argument(a0), __dtrace_argument(a1), __dtrace_argument(a2),  \
                                      __dtrace_argument(a3), __dtrace_argument(a4), __dtrace_argument(a5)}; \
        STAP_PROBE6(QsAudioServer, inputMonitor, _qs_args[0], _qs_args[1], _qs_args[2], _qs_args[3],        \
                    _qs_args[4], _qs_args[5]);                                                              \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "inputMonitor", 6, _qs_args);            \
    } while (0)

#define QSAUDIOSERVER_OUTPUTMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_outputMonitor_semaphore != 0, 0) || __dtrace_recording())
// Tracer scripts take the arguments by position, a0 as arg0 up to a7 as arg7. Reordering them or
// inserting one changes what existing scripts read, with no build error.
#define QSAUDIOSERVER_OUTPUTMONITOR(a0, a1, a2, a3, a4, a5, a6, a7)                                        \
    do {                                                                                                   \
        const uint64_t _qs_args[8] = {__dtrace_argument(a0), __dtrace_argument(a1), __dtrace_argument(a2), \
                                      __dtrace_argument(a3), __dtrace_argument(a4), __dtrace_argument(a5), \
                                      __dtrace_argument(a6), __dtrace_argument(a7)};                       \
        STAP_PROBE8(QsAudioServer, outputMonitor, _qs_args[0], _qs_args[1], _qs_args[2], _qs_args[3],      \
                    _qs_args[4], _qs_args[5], _qs_args[6], _qs_args[7]);                                   \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "outputMonitor", 8, _qs_args);          \
    } while (0)

#define QSAUDIOSERVER_INPUTOVERLOADMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_inputOverloadMonitor_semaphore != 0, 0) || __dtrace_recording())
// With only a recorder on, the STAP_PROBE5 site is passed as a plain no-op and the recorder call
// delivers the five values; with only a tracer attached, nothing is recorded.
#define QSAUDIOSERVER_INPUTOVERLOADMONITOR(a0, a1, a2, a3, a4)                                               \
    do {                                                                                                     \
        const uint64_t _qs_args[5] = {__dtrace_argument(a0), __dtrace_argument(a1), __dtrace_argument(a2),   \
                                      __dtrace_argument(a3), __dtrace_argument(a4)};                         \
        STAP_PROBE5(QsAudioServer, inputOverloadMonitor, _qs_args[0], _qs_args[1], _qs_args[2], _qs_args[3], \
                    _qs_args[4]);                                                                            \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "inputOverloadMonitor", 5, _qs_args);     \
    } while (0)

// Each test reads its own word, so a tracer can enable this probe and leave the other six off,
// while a recorder turns on all seven at once.
#define QSAUDIOSERVER_LATENCYMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_latencyMonitor_semaphore != 0, 0) || __dtrace_recording())
// For example, arguments 512 and 48 become the array {512, 48}; the probe shows them as arg0 and
// arg1, and a recorder gets the same array with count 2.
#define QSAUDIOSERVER_LATENCYMONITOR(a0, a1)                                                       \
    do {                                                                                           \
        const uint64_t _qs_args[2] = {__dtrace_argument(a0), __dtrace_argument(a1)};               \
        STAP_PROBE2(QsAudioServer, latencyMonitor, _qs_args[0], _qs_args[1]);                      \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "latencyMonitor", 2, _qs_args); \
    } while (0)

#define QSAUDIOSERVER_LRMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_lrMonitor_semaphore != 0, 0) || __dtrace_recording())
// Has the same shape as outputMonitor, so only the names tell the two apart. The unquoted name
// picks the semaphore and the name tracers see; the quoted one goes to the recorder, and a
// misspelling there still compiles.
#define QSAUDIOSERVER_LRMONITOR(a0, a1, a2, a3, a4, a5, a6, a7)                                            \
    do {                                                                                                   \
        const uint64_t _qs_args[8] = {__dtrace_argument(a0), __dtrace_argument(a1), __dtrace_argument(a2), \
                                      __dtrace_argument(a3), __dtrace_argument(a4), __dtrace_argument(a5), \
                                      __dtrace_argument(a6), __dtrace_argument(a7)};                       \
        STAP_PROBE8(QsAudioServer, lrMonitor, _qs_args[0], _qs_args[1], _qs_args[2], _qs_args[3],          \
                    _qs_args[4], _qs_args[5], _qs_args[6], _qs_args[7]);                                   \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "lrMonitor", 8, _qs_args);              \
    } while (0)

#define QSAUDIOSERVER_DRIFTCORRECTIONMONITOR_ENABLED() \
    (__builtin_expect(QsAudioServer_driftCorrectionMonitor_semaphore != 0, 0) || __dtrace_recording())
// _qs_args lives in the macro's own block, so several probes can fire in one function without a
// clash. An argument must not use a variable of that name, as it would refer to the array being
// initialised.
#define QSAUDIOSERVER_DRIFTCORRECTIONMONITOR(a0, a1, a2, a3, a4, a5, a6)                                   \
    do {                                                                                                   \
        const uint64_t _qs_args[7] = {__dtrace_argument(a0), __dtrace_argument(a1), __dtrace_argument(a2), \
                                      __dtrace_argument(a3), __dtrace_argument(a4), __dtrace_argument(a5), \
                                      __dtrace_argument(a6)};                                              \
        STAP_PROBE7(QsAudioServer, driftCorrectionMonitor, _qs_args[0], _qs_args[1], _qs_args[2],          \
                    _qs_args[3], _qs_args[4], _qs_args[5], _qs_args[6]);                                   \
        if (__dtrace_recording()) __dtrace_record("QsAudioServer", "driftCorrectionMonitor", 7, _qs_args); \
    } while (0)
