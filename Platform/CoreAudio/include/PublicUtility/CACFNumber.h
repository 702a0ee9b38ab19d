// The CoreFoundation holders live together.
#pragma once

#include "CACFString.h"
