// Input post-processors: in-place fixes of freshly decoded input for devices
// that deliver channels wrongly or in a selectable order (INPUT_POSTPROCESSOR
// shape, see DMAConverter.h). A null sample pointer makes a call do nothing;
// only whole frames are processed, trailing samples are left alone.
//
// The count is a number of samples for the BWT0, KT-340 and KT-650 routines
// and a number of frames for the two KT-580 routines.
//
// They run where their decoder runs: on the real-time thread for bulk input,
// in the completion of an isochronous read for isochronous input.
#pragma once

#include <DMAConverter.h>

// 4-channel frames, count in samples: channels 2 and 3 set to 0.
void postprocessBWT0BugFix(int32_t* pSamples, uint32_t count);
// 4- and 6-channel frames, count in frames: channels 2 and 3 set to 0.
void postprocessKT580_4_BugFix(int32_t* pSamples, uint32_t count);
void postprocessKT580_6_BugFix(int32_t* pSamples, uint32_t count);
// 4-channel frames, count in samples: output pairs 0 and 1 take the input
// pairs named by the two digits (all 32 bits copied).
void postprocessKT340_00(int32_t* pSamples, uint32_t count);
void postprocessKT340_10(int32_t* pSamples, uint32_t count);
void postprocessKT340_11(int32_t* pSamples, uint32_t count);

// 6-channel frames, count in samples: output pairs 0, 1 and 2 take the input
// pairs named by the three digits; postprocessKT650_012 changes nothing.
// X(name) over all 27 routines.
#define ORVEX_KT650_POSTPROCESSORS(X) \
    X(000)                            \
    X(001)                            \
    X(002)                            \
    X(010)                            \
    X(011)                            \
    X(012)                            \
    X(020)                            \
    X(021)                            \
    X(022)                            \
    X(100)                            \
    X(101)                            \
    X(102)                            \
    X(110)                            \
    X(111)                            \
    X(112)                            \
    X(120)                            \
    X(121)                            \
    X(122)                            \
    X(200)                            \
    X(201)                            \
    X(202)                            \
    X(210)                            \
    X(211)                            \
    X(212)                            \
    X(220)                            \
    X(221)                            \
    X(222)

#define ORVEX_DECLARE_KT650(digits) void postprocessKT650_##digits(int32_t* pSamples, uint32_t count);
ORVEX_KT650_POSTPROCESSORS(ORVEX_DECLARE_KT650)
#undef ORVEX_DECLARE_KT650
