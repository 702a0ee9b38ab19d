// Isochronous PCM coders: packed 2-, 3- or 4-byte samples in USB data against
// host samples (audio in bits 31..8, see DMAConverter.h).
//
// Encoders (pcmTo...) have the PCM_FORMAT_CONVERTER_HOST_TO_USB shape: they
// fill the first whole units of nBytes of USB data and return the host samples
// that nBytes takes; with a null pointer they write nothing and return the
// count all the same (the output mixing asks so how many samples to mix).
// Decoders (pcmFrom...) have the PCM_FORMAT_CONVERTER_USB_TO_HOST shape: they
// read whole units of pDecData->nBytes and return the samples written; with a
// null pDst or pSrc they write nothing and return the count.
// A byte count that is not a whole number of units logs one line and converts
// the whole units; the trailing bytes are neither written nor read.
//
// Encoders run on the real-time thread, decoders in the completion of an
// isochronous read; all are reentrant and keep no state.
#pragma once

#include <DMAConverter.h>

// One sample per unit.
uint32_t pcmTo16LSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo20LSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);  // the bytes of pcmTo24LSB
uint32_t pcmTo24LSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo32LSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo24TUSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);  // big-endian
uint32_t pcmTo24Orlund(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
// Multi-channel units.
uint32_t pcmTo24TUSB2ch(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo24LSBChannelSwap(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo16LSBChannelSwap(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo24Zentrope4CH(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo24Zentrope6CH(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
// 4-channel frames counted in 3-byte samples: they return nBytes / 3 and
// write only whole 12-byte frames, reading just the host pairs they name.
uint32_t pcmTo24LSB_KT340_00(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo24LSB_KT340_10(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
uint32_t pcmTo24LSB_KT340_11(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
// Placeholder: logs its name, converts nothing and returns 0.
uint32_t pcmTo24TUSBMSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);

uint32_t pcmFrom16LSB(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom20LSB(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom24LSB(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom32LSB(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom24TUSB(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom24Orlund(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom24TUSB2ch(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom24LSBChannelSwap(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom16LSBChannelSwap(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom24LSBChannelSwapRV4(const USB_DEC_DATA* pDecData);
uint32_t pcmFrom16LSBChannelSwapRV4(const USB_DEC_DATA* pDecData);
// Placeholder: logs its name, converts nothing and returns 0.
uint32_t pcmFrom24TUSBMSB(const USB_DEC_DATA* pDecData);
