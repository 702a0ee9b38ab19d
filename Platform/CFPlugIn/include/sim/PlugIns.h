// Host and test hooks of the bundle and plug-in stand-in.
#pragma once

#include <CoreFoundation/CFPlugIn.h>
#include <mach/mach_types.h>

#include <string>

namespace sim {

// Copies a built bundle folder (host path) into the machine's file system
// at `machineFolder` ("/Library/Audio/Plug-Ins/HAL", say); returns the
// bundle's machine path, or empty on failure.
std::string installBundle(const std::string& hostBundlePath, const std::string& machineFolder);
// Private executable copies loaded now (of every process).
int loadedBundleCopies();
// The calling process's instance count for a factory.
int plugInInstanceCount(CFUUIDRef factoryID);
// What made the last load fail (dlopen's text), for logs.
std::string lastBundleLoadError();
// Forgets the task's bundles and unloads their executables; runs by itself
// when the task dies. Nothing of the task may still run bundle code.
void unloadBundles(task_t task);

}  // namespace sim
