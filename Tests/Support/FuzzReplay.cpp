// Replays a fuzz target's corpus outside libFuzzer: each file (or each file of
// each folder named on the command line) is handed to LLVMFuzzerTestOneInput
// in a fresh heap block of its exact size, so sanitizers catch any over-read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

static int runOne(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : copy, bytes.size());
    std::free(copy);
    std::printf("ran %s (%zu bytes)\n", file.filename().c_str(), bytes.size());
    return 0;
}

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int failures = 0, ran = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (auto& f : files) {
                failures += runOne(f);
                ++ran;
            }
        } else {
            failures += runOne(p);
            ++ran;
        }
    }
    if (ran == 0) {
        std::fprintf(stderr, "no corpus files\n");
        return 1;
    }
    return failures ? 1 : 0;
}
