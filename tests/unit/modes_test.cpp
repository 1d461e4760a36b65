// The mode keyword lookup and the choice of the line speed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "trelvin-internal.h"
#include "test_support.h"
#include "zarvonix.h"

namespace {

using test_support::Argv;

// The word the kernel is handed for each mode keyword: the protocol in the
// low byte, the model above it.
TEST(DeviceTypeWord, OnePerMode) {
    const std::vector<std::pair<std::string, unsigned long>> cases = {
        {"TAMB", 0x31UL},
        {"rivo", 0x131UL},
        {"VOX", 0x231UL},
    };
    for (const auto &[mode, word] : cases) {
        std::vector<std::string> args = {"trelvin", mode, "/dev/ttyS1"};
        std::vector<char *> argv = Argv(args);
        const int8_t index = GetDeviceType(static_cast<int>(args.size()), argv.data());
        ASSERT_GE(index, 0) << mode;
        EXPECT_EQ(DeviceTypeWord(index), word) << mode;
    }
}

struct LookupCase {
    std::vector<std::string> Args;
    int Expected;
};

TEST(GetDeviceType, Cases) {
    const std::vector<LookupCase> cases = {
        {{"trelvin"}, -1},
        {{"trelvin", "TAMB"}, -1},  // a mode without a device
        {{"trelvin", "TAMB", "/dev/ttyS1"}, 0},
        {{"trelvin", "RIVO", "/dev/ttyS1"}, 1},
        {{"trelvin", "VOX", "/dev/ttyS1"}, 2},
        {{"trelvin", "tamb", "/dev/ttyS1"}, 0},
        {{"trelvin", "rIvO", "/dev/ttyS1"}, 1},
        {{"trelvin", "vox", "/dev/ttyS1"}, 2},
        {{"trelvin", "VoX", "/dev/ttyS1", "57600", "extra"}, 2},
        {{"trelvin", "TAMB ", "/dev/ttyS1"}, -1},
        {{"trelvin", " TAMB", "/dev/ttyS1"}, -1},
        {{"trelvin", "TAMBX", "/dev/ttyS1"}, -1},
        {{"trelvin", "TAMB\t", "/dev/ttyS1"}, -1},
        {{"trelvin", "TAM", "/dev/ttyS1"}, -1},
        {{"trelvin", "VO", "/dev/ttyS1"}, -1},
        {{"trelvin", "", "/dev/ttyS1"}, -1},
        {{"trelvin", "TAMBTAMBTAMBTAMBTAMB", "/dev/ttyS1"}, -1},
        {{"trelvin", "TAMB\xc3\xa9", "/dev/ttyS1"}, -1},
        {{"trelvin", "/dev/ttyS1", "RIVO"}, -1},  // arguments in the wrong order
    };
    for (const LookupCase &entry : cases) {
        std::vector<std::string> args = entry.Args;
        std::vector<char *> argv = Argv(args);
        const std::string shown = args.size() > 1 ? "'" + args[1] + "'" : "(none)";
        EXPECT_EQ(GetDeviceType(static_cast<int>(args.size()), argv.data()), entry.Expected)
            << "mode " << shown << " with " << args.size() << " words";
    }
}

struct SpeedCase {
    int Index;
    std::vector<std::string> Rate;  // empty: no rate argument; more: ignored words behind it
    speed_t Expected;
    const char *Notice;
};

TEST(GetBaudRate, Cases) {
    const char *tamb = "Using Default Baudrate : 9600\n";
    const char *rivo = "Using Default Baudrate : 19200\n";
    const char *vox = "Using Default Baudrate : 38400\n";
    const std::vector<SpeedCase> cases = {
        // No rate: the default, with the notice although nothing was refused.
        {0, {}, B9600, tamb},
        {1, {}, B19200, rivo},
        {2, {}, B38400, vox},
        // Every permitted rate, without a word written.
        {0, {"9600"}, B9600, ""},
        {0, {"19200"}, B19200, ""},
        {1, {"9600"}, B9600, ""},
        {1, {"19200"}, B19200, ""},
        {2, {"19200"}, B19200, ""},
        {2, {"38400"}, B38400, ""},
        {2, {"57600"}, B57600, ""},
        // Rates the model refuses.
        {0, {"38400"}, B9600, tamb},
        {0, {"57600"}, B9600, tamb},
        {1, {"38400"}, B19200, rivo},
        {1, {"57600"}, B19200, rivo},
        {2, {"9600"}, B38400, vox},
        {2, {"115200"}, B38400, vox},
        {1, {"4800"}, B19200, rivo},
        // Decimal conversion as strtol does it.
        {0, {"19200abc"}, B19200, ""},
        {0, {"  +19200"}, B19200, ""},
        {0, {"019200"}, B19200, ""},
        {2, {"57600.9"}, B57600, ""},
        {0, {"0x4B00"}, B9600, tamb},
        {0, {""}, B9600, tamb},
        {0, {"fast"}, B9600, tamb},
        {0, {"-19200"}, B9600, tamb},
        {2, {"99999999999999999999999"}, B38400, vox},
        {2, {"-99999999999999999999999"}, B38400, vox},
        // 19200 plus a multiple of 2^32 must not wrap to a permitted rate.
        {0, {"4294986496"}, B9600, tamb},
        // Words behind the rate are ignored.
        {2, {"19200", "9600", "x"}, B19200, ""},
        {2, {"9600", "19200"}, B38400, vox},
    };
    for (const SpeedCase &entry : cases) {
        std::vector<std::string> args = {"trelvin", ZARVONIXDEVICE[entry.Index].ModeName, "/dev/ttyS1"};
        args.insert(args.end(), entry.Rate.begin(), entry.Rate.end());
        std::vector<char *> argv = Argv(args);
        test_support::StderrCapture capture;
        const speed_t speed = GetBaudRate(static_cast<int>(args.size()), argv.data(), static_cast<int8_t>(entry.Index));
        const std::string written = capture.Text();
        const std::string shown = entry.Rate.empty() ? "(none)" : "'" + entry.Rate[0] + "'";
        EXPECT_EQ(speed, entry.Expected) << args[1] << " rate " << shown;
        EXPECT_EQ(written, entry.Notice) << args[1] << " rate " << shown;
    }
}

}  // namespace
