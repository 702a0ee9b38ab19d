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

}  // namespace sim
