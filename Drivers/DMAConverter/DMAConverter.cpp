// The converter table and its initialisation: a fixed sequence of pointer
// stores, no choice by processor features.
#include <DMAConverter.h>
#include <DMAConverterRoutines.h>

#define ORVEX_DEFINE_DMA_ENTRY(number, name, optimised) DMA_CONVERTER name = nullptr;
ORVEX_DMA_CONVERTER_TABLE(ORVEX_DEFINE_DMA_ENTRY)
#undef ORVEX_DEFINE_DMA_ENTRY

void dmaConvertInit_C() {
#define ORVEX_INSTALL_C(number, name, optimised) name = name##_C;
    ORVEX_DMA_CONVERTER_TABLE(ORVEX_INSTALL_C)
#undef ORVEX_INSTALL_C
}

void dmaConvertInit_ASM() {
    // The Pravel converters have no optimised routine: both sets use the
    // portable one.
    dmaDecode16To08At32Bit_PRAVEL = dmaDecode16To08At32Bit_PRAVEL_C;
    dmaDecode16To16At32Bit_PRAVEL = dmaDecode16To16At32Bit_PRAVEL_C;
    dmaDecode16To32At32Bit_PRAVEL = dmaDecode16To32At32Bit_PRAVEL_C;
    dmaEncode08_PRAVEL = dmaEncode08_PRAVEL_C;
    dmaEncode16_PRAVEL = dmaEncode16_PRAVEL_C;
    dmaEncode32_PRAVEL = dmaEncode32_PRAVEL_C;
    // dmaEncode10, 12, 14 and 16 are left alone: they keep whatever the
    // portable initialisation put there.
#define ORVEX_INSTALL_ASM(name) name = name##_ASM;
    ORVEX_DMA_OPTIMISED_TABLE(ORVEX_INSTALL_ASM)
#undef ORVEX_INSTALL_ASM
}

void DMAConverterInit(int type) {
    dmaConvertInit_C();
    dmaConvertInit_ASM();
    if (type == 1)
        dmaConvertInit_C();
    else
        dmaConvertInit_ASM();
}

int cpuCheckFeature(int feature) {
    return feature >= 1 && feature <= 4 ? 1 : 0;
}
