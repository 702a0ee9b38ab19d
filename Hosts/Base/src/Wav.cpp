/*
 * Turns a vector of interleaved samples into one WAV file, checking the arguments first so that a
 * refused call touches no file.
 */
#include <sim/Wav.h>

#include <sndfile.h>

namespace sim {

bool writeWav(const std::string& path, const std::vector<int32_t>& samples, uint32_t channels, double rate,
              std::string* error, int bits) {
    const auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // Written as a negated range so that a NaN rate fails too.
    if (channels == 0 || !(rate >= 1 && rate <= 1e6)) return fail("no channels or no rate");
    int depth = 0;
    switch (bits) {
        case 16:
            depth = SF_FORMAT_PCM_16;
            break;
        case 24:
            depth = SF_FORMAT_PCM_24;
            break;
        case 32:
            depth = SF_FORMAT_PCM_32;
            break;
        default:
            return fail("no such sample depth");
    }
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | depth;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return fail(sf_strerror(nullptr));
    // The division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
    const sf_count_t frames = sf_count_t(samples.size() / channels);
    const sf_count_t written = sf_writef_int(file, samples.data(), frames);
    const int closed = sf_close(file);
    // Closing finishes the file, so its result counts as much as the frames written.
    if (written != frames || closed != 0) return fail("short write");
    return true;
}

}  // namespace sim
