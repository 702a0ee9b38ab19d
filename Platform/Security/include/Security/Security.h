// Security: Authorization Services.
#pragma once

#include <Security/Authorization.h>
