// Test and platform hooks of the CoreFoundation stand-in.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

namespace sim {

// CF objects alive now (constant strings, booleans and run loops are not
// counted).
long liveCFObjects();

// Signals a source and wakes every run loop it is in: what a port-backed
// source does when a message arrives. Any thread.
void signalRunLoopSource(CFRunLoopSourceRef source);

// Every simulated process has its own main run loop (CFRunLoopGetMain in any
// of its threads); it goes when the process dies. The calling thread becomes
// the main thread of its process, the one that CFRunLoopGetCurrent gives the
// main run loop. The host's first thread (a test running as the process,
// say) is given it too: run it from one of the two only.
void becomeMainThread();

}  // namespace sim
