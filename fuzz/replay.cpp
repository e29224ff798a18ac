// replay.cpp - runs a fuzz target over saved inputs without libFuzzer: every
// file named on the command line, and every file inside a directory named
// there. A violation stops the process as it would the fuzzer (a trap); a file
// that cannot be read fails the run with exit status 2.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* count, char*** arguments);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool FuzzReplayFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fprintf(stderr, "%s: cannot be read\n", path.string().c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        fprintf(stderr, "%s: cannot be read\n", path.string().c_str());
        return false;
    }
    // A copy of exactly the input's size, so that a read past it is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

int main(int count, char** arguments) {
    LLVMFuzzerInitialize(&count, &arguments);
    uint32_t replayed = 0;
    bool readable = true;
    for (int i = 1; i < count; i++) {
        std::filesystem::path path(arguments[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            if (error) {
                fprintf(stderr, "%s: cannot be listed\n", path.string().c_str());
                readable = false;
            }
            std::sort(files.begin(), files.end());  // a stable order for reports
            for (const auto& file : files) {
                readable = FuzzReplayFile(file) && readable;
                replayed++;
            }
        } else {
            readable = FuzzReplayFile(path) && readable;
            replayed++;
        }
    }
    printf("replayed %u inputs\n", replayed);
    return readable ? 0 : 2;
}
