// The HAL plug-in's one formatted log call: a warning line of the system log,
// the format as given (the callers' formats begin with "HAL: ").
#pragma once

void DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
