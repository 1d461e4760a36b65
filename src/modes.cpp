// Controller modes: the built-in model table, the mode keyword lookup and the
// choice of the line speed.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <strings.h>

#include "zarvonix.h"

const DeviceEntry ZARVONIXDEVICE[4] = {
    {"TAMB", B9600, 0},
    {"RIVO", B19200, 1},
    {"VOX", B38400, 2},
    {"", 0, 0},
};

namespace {

struct RateEntry {
    long Rate;      // bits per second
    speed_t Speed;  // terminal speed code
};

// Rates each model number permits, in bits per second; 0 ends a row.
constexpr long kPermittedRates[3][4] = {
    {9600, 19200, 0, 0},
    {9600, 19200, 0, 0},
    {19200, 38400, 57600, 0},
};

constexpr RateEntry kSpeedCodes[] = {
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
};

speed_t SpeedCodeOf(long rate) {
    const auto *entry = std::find_if(std::begin(kSpeedCodes), std::end(kSpeedCodes),
                                     [rate](const RateEntry &candidate) { return candidate.Rate == rate; });
    return entry == std::end(kSpeedCodes) ? 0 : entry->Speed;
}

long RateOf(speed_t speed) {
    const auto *entry = std::find_if(std::begin(kSpeedCodes), std::end(kSpeedCodes),
                                     [speed](const RateEntry &candidate) { return candidate.Speed == speed; });
    return entry == std::end(kSpeedCodes) ? 0 : entry->Rate;
}

}  // namespace

int8_t GetDeviceType(int argc, char **argv) {
    if (argc < 3) {
        return -1;
    }
    if (ZARVONIXDEVICE[0].DefaultSpeed == 0) {
        return -1;
    }
    for (int8_t row = 0;; ++row) {
        if (strncasecmp(argv[1], ZARVONIXDEVICE[row].ModeName, sizeof ZARVONIXDEVICE[row].ModeName) == 0) {
            return row;
        }
        if (ZARVONIXDEVICE[row + 1].DefaultSpeed == 0) {
            return -1;
        }
    }
}

speed_t GetBaudRate(int argc, char **argv, int8_t index) {
    const DeviceEntry &entry = ZARVONIXDEVICE[index];
    const speed_t fallback = entry.DefaultSpeed;
    if (argc > 3) {
        // strtol's own rules: leading blanks and a sign accepted, stops at the
        // first non-digit, 0 when there are no digits, clamped on overflow.
        const long rate = std::strtol(argv[3], nullptr, 10);
        const long *permitted = kPermittedRates[entry.ModelId];
        if (rate != 0 && std::find(permitted, permitted + 4, rate) != permitted + 4) {
            return SpeedCodeOf(rate);
        }
    }
    (void)std::fprintf(stderr, "Using Default Baudrate : %d\n", static_cast<int>(RateOf(fallback)));
    return fallback;
}
