/*
 * Gives a known device its initial stream settings: sample rate, channel counts and resolution. A
 * constant table is searched by vendor and product ID, and the bus speed decides which half of the
 * matching row is copied into the caller's settings. A device without a row is reported by the
 * return value, and its settings stay as the caller passed them.
 */
#include "KVDefaultSettings.h"

namespace {

// Per-device start settings by speed. Not listed: one device of vendor 0x65F8
// (4 / 4 at high speed), whose product ID is not known here.
struct DefaultSettingsRow {
    uint16_t vendor;
    uint16_t product;
    // Channel counts at high speed; the pair below holds those for the lower speed. Either can be
    // 0, as for 0x3A6E/0x0111, which starts with no inputs and 4 outputs there.
    uint8_t inputsHS, outputsHS;
    uint8_t inputsFS, outputsFS;
    uint32_t rateHS, rateFS;
    // One value serves input and output at both speeds.
    uint8_t bits;
};

// Each vendor and product pair occurs once, so row order does not matter; with a duplicate, the
// first row would win. As an example, 0x5C17/0xD064 starts with 16 inputs and 16 outputs at 96000
// on high speed, but with 2 and 2 at 44100 otherwise.
constexpr DefaultSettingsRow kDefaultSettings[] = {
    {0x5C17, 0x0003, 16, 8, 2, 2, 44100, 44100, 24},  {0x5C17, 0x0014, 32, 4, 2, 2, 44100, 44100, 24},
    {0x3D58, 0x4002, 4, 4, 2, 2, 44100, 44100, 24},   {0x58F3, 0x0010, 4, 4, 2, 2, 44100, 44100, 24},
    {0x58F3, 0x207F, 4, 4, 2, 2, 44100, 44100, 24},   {0x57D6, 0x1005, 4, 4, 2, 2, 44100, 44100, 24},
    {0x6D2A, 0x0102, 4, 4, 2, 2, 44100, 44100, 24},   {0x4E82, 0x800F, 4, 4, 2, 2, 44100, 44100, 24},
    {0x4E82, 0x8020, 4, 4, 2, 2, 44100, 44100, 24},   {0x5C17, 0xAFFE, 6, 6, 2, 2, 44100, 44100, 24},
    {0x57D6, 0x1006, 6, 6, 2, 2, 44100, 44100, 24},   {0x6D2A, 0x0103, 6, 6, 2, 2, 44100, 44100, 24},
    {0x5C17, 0xD064, 16, 16, 2, 2, 96000, 44100, 24}, {0x57D6, 0x100A, 2, 10, 2, 2, 44100, 44100, 24},
    {0x57D6, 0x1009, 6, 4, 2, 2, 44100, 44100, 24},   {0x57D6, 0x1019, 6, 4, 2, 2, 44100, 44100, 24},
    {0x57D6, 0x1037, 6, 4, 2, 2, 44100, 44100, 24},   {0x5C17, 0x5B01, 6, 4, 2, 2, 44100, 44100, 24},
    {0x7C42, 0x0018, 6, 4, 2, 2, 44100, 44100, 24},   {0x3A6E, 0x0111, 16, 8, 0, 4, 44100, 44100, 24},
    {0x5C17, 0xDA01, 16, 16, 2, 2, 44100, 44100, 24}, {0x5C17, 0xFF01, 8, 10, 2, 2, 44100, 44100, 24},
    {0x5C17, 0xFF4D, 10, 10, 2, 2, 44100, 44100, 24}, {0x5C17, 0xFFDD, 10, 10, 2, 2, 44100, 44100, 24},
    {0x5C17, 0xFFD2, 8, 8, 2, 2, 48000, 48000, 24},   {0x5C17, 0xFFAD, 16, 2, 2, 2, 48000, 48000, 24},
    {0x5C17, 0xFFDB, 8, 8, 2, 2, 44100, 44100, 24},   {0x4E82, 0x8017, 16, 4, 2, 2, 44100, 44100, 24},
    {0x4E82, 0x8030, 16, 4, 2, 2, 44100, 44100, 24},  {0x4E82, 0x8025, 16, 4, 2, 2, 44100, 44100, 24},
    {0x4E82, 0x801E, 16, 2, 2, 2, 44100, 44100, 24},  {0x4E82, 0x8034, 2, 4, 2, 4, 44100, 44100, 24},
    {0x4E82, 0x8035, 6, 4, 6, 4, 44100, 44100, 24},   {0x7C42, 0x0019, 10, 4, 2, 2, 44100, 44100, 24},
    {0x7C42, 0x001A, 2, 2, 2, 2, 44100, 44100, 24},   {0x39B4, 0x005C, 2, 2, 2, 2, 44100, 44100, 24},
    {0x7B3D, 0x4308, 8, 8, 2, 2, 96000, 96000, 24},   {0x47B9, 0x4040, 2, 2, 2, 2, 44100, 44100, 16},
    {0x47B9, 0x2040, 2, 2, 2, 2, 44100, 44100, 16},   {0x4B95, 0x6000, 2, 2, 2, 2, 44100, 44100, 16},
    {0x5A81, 0x0104, 2, 2, 2, 2, 44100, 44100, 16},
};

}  // namespace

bool applyDefaultStartSettings(const VIDPID& device, bool highSpeed, QsChannelSettings& settings) {
    for (const DefaultSettingsRow& row : kDefaultSettings) {
        // Both IDs must match exactly; the release number plays no part.
        if (row.vendor != device.mVendorID || row.product != device.mProductID) continue;
        settings.iFrequency = highSpeed ? row.rateHS : row.rateFS;
        settings.iInChannels = highSpeed ? row.inputsHS : row.inputsFS;
        settings.iOutChannels = highSpeed ? row.outputsHS : row.outputsFS;
        settings.iInResolution = row.bits;
        settings.iOutResolution = row.bits;
        // Reset for every listed device at either speed, as the table has no column for it.
        settings.iConfiguration = 0;
        return true;
    }
    return false;
}
