// The running system's Darwin major release (12 for macOS 10.8).
#pragma once

int GetMacOSRelease();
