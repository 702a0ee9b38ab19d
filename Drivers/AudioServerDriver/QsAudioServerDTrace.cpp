// The probes' is-enabled words, which a USDT tracer sets.
#include "QsAudioServerDTrace.h"

extern "C" {
// sys/sdt.h builds this symbol's name from provider and probe plus _semaphore, so the three parts
// must match the probe macro exactly. At 0 the probe is off until a tracer raises the word.
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_zeroTimeStampMonitor_semaphore = 0;
}
extern "C" {
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_inputMonitor_semaphore = 0;
}
extern "C" {
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_outputMonitor_semaphore = 0;
}
extern "C" {
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_inputOverloadMonitor_semaphore = 0;
}
extern "C" {
// The used attribute keeps the word in the object file even where the compiler finds no reference
// to it.
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_latencyMonitor_semaphore = 0;
}
extern "C" {
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_lrMonitor_semaphore = 0;
}
extern "C" {
__attribute__((section(".probes"), used)) unsigned short QsAudioServer_driftCorrectionMonitor_semaphore = 0;
}
