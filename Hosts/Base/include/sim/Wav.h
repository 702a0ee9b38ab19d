// WAV files of what a host played or recorded, for a person to hear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Writes interleaved full-scale 32-bit samples as a PCM WAV file of `bits`
// (16, 24 or 32) per sample, each sample's top bits, through libsndfile;
// false with the reason in `error`.
bool writeWav(const std::string& path, const std::vector<int32_t>& samples, uint32_t channels, double rate,
              std::string* error = nullptr, int bits = 32);

}  // namespace sim
