#pragma once
// The running kernel's major version (10 is Mac OS X 10.6). The simulated
// machine lets a test choose it.
extern const int& version_major;
