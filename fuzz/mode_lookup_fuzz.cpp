// The mode lookup over arbitrary argument vectors: the index is -1, 0, 1 or
// 2, and a row is found exactly when there are a mode and a device and the
// mode equals that row's keyword apart from the case of letters.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "fuzz_args.h"
#include "zarvonix.h"

namespace {

bool SameIgnoringCase(const std::string &word, const char *name) {
    if (word.size() != std::strlen(name)) {
        return false;
    }
    for (size_t at = 0; at < word.size(); ++at) {
        if (std::toupper(static_cast<unsigned char>(word[at])) != name[at]) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzArgs args(data, size, {"trelvin"});
    const int index = GetDeviceType(args.Argc(), args.Argv.data());
    if (index < -1 || index > 2) {
        std::abort();
    }
    int expected = -1;
    if (args.Argc() >= 3) {
        const char *names[] = {"TAMB", "RIVO", "VOX"};
        for (int row = 0; row < 3 && expected == -1; ++row) {
            if (SameIgnoringCase(args.Words[1], names[row])) {
                expected = row;
            }
        }
    }
    if (index != expected) {
        std::abort();
    }
    return 0;
}
