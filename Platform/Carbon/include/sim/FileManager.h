// Test hooks of the File Manager stand-in: a call made to fail.
#pragma once

#include <MacTypes.h>

#include <string>

namespace sim {

// The next `times` calls of that function ("FSFindFolder", "FSOpenFork", ...)
// fail with `error` before doing anything.
void failFileManagerCall(const std::string& function, OSErr error, int times = 1);
void clearFileManagerFailures();
// Forks open now.
int openForks();

}  // namespace sim
