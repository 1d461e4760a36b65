// Turns a fuzzer's bytes into an argument vector: the words are separated by
// NUL bytes, so any count of words of any bytes and any length can occur.
#ifndef TRELVIN_FUZZ_ARGS_H
#define TRELVIN_FUZZ_ARGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzArgs {
    std::vector<std::string> Words;
    std::vector<char *> Argv;

    FuzzArgs(const uint8_t *data, size_t size, std::vector<std::string> leading = {}) : Words(std::move(leading)) {
        std::string word;
        for (size_t at = 0; at < size; ++at) {
            if (data[at] == 0) {
                Words.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(data[at]));
            }
        }
        if (size > 0) {
            Words.push_back(word);
        }
        for (std::string &each : Words) {
            Argv.push_back(each.data());
        }
        Argv.push_back(nullptr);
    }
    int Argc() const { return static_cast<int>(Words.size()); }
};

#endif
