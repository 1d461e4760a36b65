// The speed choice over arbitrary rate words: the result is a speed code the
// model permits, or its default; the notice with the default rate is written
// exactly when the default is taken for want of a permitted rate.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_args.h"
#include "zarvonix.h"

namespace {

// The model's permitted rate as a speed code, or 0.
speed_t Permitted(int index, long rate) {
    switch (rate) {
    case 9600:
        return index == 2 ? 0 : B9600;
    case 19200:
        return B19200;
    case 38400:
        return index == 2 ? B38400 : 0;
    case 57600:
        return index == 2 ? B57600 : 0;
    default:
        return 0;
    }
}

// An independent reading of a decimal rate: leading blanks, a sign, digits;
// clamped to the range of long as strtol does.
long ParseRate(const std::string &word) {
    size_t at = 0;
    while (at < word.size() && (word[at] == ' ' || (word[at] >= '\t' && word[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-')) {
        negative = word[at] == '-';
        ++at;
    }
    long value = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at) {
        const int digit = word[at] - '0';
        if (value > (LONG_MAX - digit) / 10) {
            return negative ? LONG_MIN : LONG_MAX;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int gCapture = -1;
int gStderr = -1;

std::string Captured() {
    std::string text;
    char buffer[256];
    for (off_t at = 0;;) {
        const ssize_t length = pread(gCapture, buffer, sizeof buffer, at);
        if (length <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(length));
        at += length;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (gCapture < 0) {
        gCapture = memfd_create("stderr", MFD_CLOEXEC);
        gStderr = dup(2);
    }
    const int index = data[0] % 3;
    FuzzArgs args(data + 1, size - 1, {"trelvin", ZARVONIXDEVICE[index].ModeName, "/dev/ttyS1"});

    if (ftruncate(gCapture, 0) != 0 || lseek(gCapture, 0, SEEK_SET) != 0 || dup2(gCapture, 2) != 2) {
        std::abort();
    }
    const speed_t speed = GetBaudRate(args.Argc(), args.Argv.data(), static_cast<int8_t>(index));
    std::fflush(stderr);
    dup2(gStderr, 2);
    const std::string written = Captured();

    const speed_t permitted = args.Argc() > 3 ? Permitted(index, ParseRate(args.Words[3])) : 0;
    const char *notices[] = {"Using Default Baudrate : 9600\n", "Using Default Baudrate : 19200\n",
                             "Using Default Baudrate : 38400\n"};
    if (permitted != 0) {
        if (speed != permitted || !written.empty()) {
            std::abort();
        }
    } else if (speed != ZARVONIXDEVICE[index].DefaultSpeed || written != notices[index]) {
        std::abort();
    }
    return 0;
}
