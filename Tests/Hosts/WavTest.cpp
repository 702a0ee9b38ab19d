// WAV files as the hosts keep their recordings: each depth holds its top
// bits exactly, a 24-bit tone's samples come back as they were played, and
// what cannot be written says why.
#include <gtest/gtest.h>

#include <sim/ToneIO.h>
#include <sim/Wav.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string tempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name)).string();
}

// The file's samples as full-scale words, with its channels and rate.
std::vector<int32_t> readBack(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<int32_t> words(size_t(info.frames * info.channels));
    sf_readf_int(file, words.data(), info.frames);
    sf_close(file);
    return words;
}

}  // namespace

TEST(Wav, EachDepthKeepsItsTopBits) {
    const struct Case {
        int bits;
        int format;
        int32_t step;  // the smallest difference the depth holds
    } cases[] = {{16, SF_FORMAT_PCM_16, 1 << 16}, {24, SF_FORMAT_PCM_24, 1 << 8}, {32, SF_FORMAT_PCM_32, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::vector<int32_t> samples = {INT32_MIN,  INT32_MIN + c.step,      -c.step, 0, c.step,
                                              3 * c.step, INT32_MAX - (c.step - 1)};
        // Two channels: the last sample has no partner and is left out.
        const std::string path = tempPath("depth.wav");
        std::string error;
        ASSERT_TRUE(sim::writeWav(path, samples, 2, 48000, &error, c.bits)) << error;
        SF_INFO info;
        const std::vector<int32_t> back = readBack(path, info);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | c.format);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(back, std::vector<int32_t>(samples.begin(), samples.begin() + 6));
        std::filesystem::remove(path);
    }
}

TEST(Wav, AToneIsKeptAs24BitSamples) {
    // The tone's samples are 24-bit values in the low bits.
    const std::vector<int32_t> tone = {-8388608, 8388607, -1, 1, 4194304, 0};
    const std::string path = tempPath("tone.wav");
    std::string error;
    ASSERT_TRUE(sim::ToneIO::writeWav(path, tone, 2, 44100, &error)) << error;
    SF_INFO info;
    const std::vector<int32_t> back = readBack(path, info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(back.size(), tone.size());
    for (size_t i = 0; i < tone.size(); ++i) EXPECT_EQ(back[i] >> 8, tone[i]) << i;
    std::filesystem::remove(path);
}

TEST(Wav, WhatCannotBeWrittenSaysWhy) {
    const std::vector<int32_t> samples(8, 0);
    const struct Case {
        std::string path;
        uint32_t channels;
        double rate;
        int bits;
    } cases[] = {
        {tempPath("none.wav"), 0, 44100, 24},
        {tempPath("none.wav"), 2, 0, 24},
        {tempPath("none.wav"), 2, 44100, 20},
        {"/nonexistent-directory/x.wav", 2, 44100, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.channels) + " " + std::to_string(c.bits));
        std::string error;
        EXPECT_FALSE(sim::writeWav(c.path, samples, c.channels, c.rate, &error, c.bits));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(std::filesystem::exists(c.path));
    }
}
