/*
 * Writes interleaved 32-bit samples as a PCM WAV file through libsndfile, returning false and
 * filling the optional error text on failure.
 */
#include <sim/AudioServerIO.h>

#include <sndfile.h>

namespace sim {

bool writeWav(const std::string& path, const std::vector<int32_t>& samples, UInt32 channels, double rate,
              std::string* error) {
    // Written as !(rate > 0) so that NaN is refused too; zero channels would divide by zero below.
    if (channels == 0 || !(rate > 0)) {
        if (error) *error = "no channels or no rate";
        return false;
    }
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        if (error) *error = sf_strerror(nullptr);
        return false;
    }
    // Whole frames only: 7 samples in 2 channels make 3 frames.
    const sf_count_t frames = sf_count_t(samples.size() / channels);
    const sf_count_t written = sf_writef_int(file, samples.data(), frames);
    const int closed = sf_close(file);
    if (written != frames || closed != 0) {
        if (error) *error = "short write";
        return false;
    }
    return true;
}

}  // namespace sim
