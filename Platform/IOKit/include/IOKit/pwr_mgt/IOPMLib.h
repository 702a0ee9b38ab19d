// System-power registration of applications (declared with the rest of
// user-space IOKit).
#pragma once

#include <IOKit/IOKitLib.h>
