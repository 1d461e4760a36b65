// trelvin-calibrate: the fit and its judgement of the touches, the rule and
// its equivalents, the touch reader over records in a pipe or a file, the
// crosshair on a frame in memory, the rule's file, and whole runs over a
// pipe of touches with a stand-in for udevadm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "calibrate.h"
#include "test_support.h"

namespace {

using test_support::TempDir;

// The six values are two rows, x first: M[0] and M[1] weigh the incoming x and y and M[2] is the
// offset, then the same for y in M[3] to M[5]. CalibrationMatrix is compared with Expected value
// by value in this same order.
struct Affine {
    double M[6];
};

CalibrationPoint Map(const Affine &map, CalibrationPoint p) {
    return {map.M[0] * p.X + map.M[1] * p.Y + map.M[2], map.M[3] * p.X + map.M[4] * p.Y + map.M[5]};
}

// How a panel is mounted: where on its raw axes (normalised) a touch at a
// point of the screen lands, and the matrix libinput needs for it where it
// is a named one (libinput's documentation lists the turned ones).
struct MountCase {
    const char *Name;
    // Leads from the screen to the raw axes, the opposite way to the calibration matrix, so
    // Expected has to be its inverse.
    Affine Panel;
    // False leaves Expected all zero and unread; such a mounting is judged only by whether points
    // come back to where they started.
    bool Known;
    double Expected[6];
};

// Each Expected undoes its Panel. For the scaled one, raw x = 0.8 * x + 0.12, so x = raw / 0.8 -
// 0.12 / 0.8, which is 1.25 and -0.15. A new entry needs a Panel that can be inverted, or no fit
// can succeed on it.
const MountCase kMounts[] = {
    {"identity", {{1, 0, 0, 0, 1, 0}}, true, {1, 0, 0, 0, 1, 0}},
    {"turned 90 degrees", {{0, 1, 0, -1, 0, 1}}, true, {0, -1, 1, 1, 0, 0}},
    {"turned 180 degrees", {{-1, 0, 1, 0, -1, 1}}, true, {-1, 0, 1, 0, -1, 1}},
    {"turned 270 degrees", {{0, -1, 1, 1, 0, 0}}, true, {0, 1, 0, -1, 0, 1}},
    {"mirrored left to right", {{-1, 0, 1, 0, 1, 0}}, true, {-1, 0, 1, 0, 1, 0}},
    {"scaled and offset", {{0.8, 0, 0.12, 0, 0.7, 0.2}}, true, {1.25, 0, -0.15, 0, 1 / 0.7, -0.2 / 0.7}},
    {"turned, scaled, offset and skewed", {{0.05, -0.85, 0.93, 0.9, 0.03, 0.04}}, false, {}},
};

// The raw positions of touches right on the targets of a mounted panel.
void TouchTargets(const Affine &panel, const CalibrationPoint *targets, CalibrationPoint *raw) {
    // Fills all CALIBRATION_POINTS entries, the check point included, so both arrays must have
    // that many; the fit itself is then given only the first CALIBRATION_TARGETS of them.
    for (int i = 0; i < CALIBRATION_POINTS; ++i) {
        raw[i] = Map(panel, targets[i]);
    }
}

TEST(FitCalibration, UndoesEveryMounting) {
    for (const CalibrationPoint *targets : {FRAMEBUFFER_TARGETS, TERMINAL_TARGETS}) {
        for (const MountCase &mount : kMounts) {
            CalibrationPoint raw[CALIBRATION_POINTS];
            TouchTargets(mount.Panel, targets, raw);
            CalibrationMatrix matrix{};
            // ASSERT and not EXPECT, since the values compared below mean nothing if the fit gave
            // no matrix.
            ASSERT_EQ(FitCalibration(raw, targets, CALIBRATION_TARGETS, &matrix), FIT_DONE) << mount.Name;
            if (mount.Known) {
                for (int i = 0; i < 6; ++i) {
                    // The tolerance covers rounding alone, as the touches are exact; 1 / 0.7, for
                    // one, has no exact double.
                    EXPECT_NEAR(matrix.Value[i], mount.Expected[i], 1e-9) << mount.Name << " value " << i;
                }
            }
            // Anywhere on the screen, not only on the targets.
            for (double x = 0; x <= 1; x += 0.25) {
                // Steps of 0.25 are exact in binary, so both loops do reach 1 and the far edges
                // are among the 25 points tried.
                for (double y = 0; y <= 1; y += 0.25) {
                    const CalibrationPoint back = ApplyCalibration(matrix, Map(mount.Panel, {x, y}));
                    EXPECT_NEAR(back.X, x, 1e-9) << mount.Name;
                    EXPECT_NEAR(back.Y, y, 1e-9) << mount.Name;
                }
            }
            // With exact touches no point may be blamed; -1 is the answer for touches that are
            // taken as they are.
            EXPECT_EQ(FindSlip(raw, targets), -1) << mount.Name;
        }
    }
}

// Touches a little off their targets, each its own way, all within the
// limit: taken, and the fit is as good as the touches.
TEST(FindSlip, TakesNoisyTouchesWithinTheLimit) {
    // Offsets in fractions of the screen, one row for each point. The longest is about 0.0036,
    // from 0.003 and 0.002, well under the 1.5 % that the command's own message gives as its
    // limit.
    const double noise[CALIBRATION_POINTS][2] = {
        {0.003, -0.002}, {-0.002, 0.003}, {0.001, 0.003}, {-0.003, -0.001}, {0.002, -0.003},
    };
    for (const MountCase &mount : kMounts) {
        CalibrationPoint raw[CALIBRATION_POINTS];
        for (int i = 0; i < CALIBRATION_POINTS; ++i) {
            const CalibrationPoint target = FRAMEBUFFER_TARGETS[i];
            // The noise is added before the mapping, so it stays the same size on the screen
            // whatever the panel's scale or turn; added to the raw values it would grow or shrink
            // with the mounting.
            raw[i] = Map(mount.Panel, {target.X + noise[i][0], target.Y + noise[i][1]});
        }
        EXPECT_EQ(FindSlip(raw, FRAMEBUFFER_TARGETS), -1) << mount.Name;
        CalibrationMatrix matrix{};
        ASSERT_EQ(FitCalibration(raw, FRAMEBUFFER_TARGETS, CALIBRATION_TARGETS, &matrix), FIT_DONE);
        for (const CalibrationPoint aim : {CalibrationPoint{0.5, 0.5}, CalibrationPoint{0.2, 0.7}}) {
            // The bound is a little above the longest noise: a fit over several touches should not
            // be further off than the touches themselves.
            EXPECT_LT(ScreenDistance(ApplyCalibration(matrix, Map(mount.Panel, aim)), aim), 0.005) << mount.Name;
        }
    }
}

// One touch off by more than the limit, on a target or on the check
// point: that one is asked for again, whichever it is and however the
// panel is mounted; once it is touched right, the touches are taken.
TEST(FindSlip, NamesTheSlipWhereverItIs) {
    // These are added on the raw axes, so their size on the screen depends on the mounting: 0.03
    // along the raw x of the panel scaled by 0.8 is 0.0375 of the screen's width.
    const CalibrationPoint slips[] = {{0.03, 0}, {0, -0.03}, {-0.06, 0.05}, {0.2, 0.2}};
    for (const MountCase &mount : kMounts) {
        for (int slipped = 0; slipped < CALIBRATION_POINTS; ++slipped) {
            for (const CalibrationPoint slip : slips) {
                CalibrationPoint raw[CALIBRATION_POINTS];
                // The touches are made afresh for each slip, so that exactly one point is off at a
                // time.
                TouchTargets(mount.Panel, FRAMEBUFFER_TARGETS, raw);
                raw[slipped].X += slip.X;
                raw[slipped].Y += slip.Y;
                EXPECT_EQ(FindSlip(raw, FRAMEBUFFER_TARGETS), slipped)
                    << mount.Name << ", point " << slipped << " off by " << slip.X << ", " << slip.Y;
                // Computed anew and not by taking the slip off again, which could leave a rounding
                // error in the raw value.
                raw[slipped] = Map(mount.Panel, FRAMEBUFFER_TARGETS[slipped]);
                EXPECT_EQ(FindSlip(raw, FRAMEBUFFER_TARGETS), -1) << mount.Name;
            }
        }
    }
}

// Two refusals are told apart. Two touches almost on each other are FIT_SAME_POINT and are named
// by their indexes from 0; touches that are distinct but span too little in some direction are
// FIT_DEGENERATE and name no pair. In the fourth case touches 1 and 2 are only about 0.011 apart,
// while the corner case has its touches 0.03 apart and is still degenerate, not the same point.
TEST(FitCalibration, RefusesTouchesThatGiveNoMatrix) {
    struct Case {
        const char *Name;
        CalibrationPoint Raw[CALIBRATION_TARGETS];
        CalibrationFit Expected;
        int First;
        int Second;
    };
    const Case cases[] = {
        {"all in a line", {{0.1, 0.1}, {0.4, 0.4}, {0.9, 0.9}, {0.6, 0.6}}, FIT_DEGENERATE, -1, -1},
        {"all along one edge", {{0.1, 0.5}, {0.9, 0.5}, {0.9, 0.535}, {0.1, 0.535}}, FIT_DEGENERATE, -1, -1},
        {"all in one corner", {{0.50, 0.50}, {0.53, 0.50}, {0.53, 0.53}, {0.50, 0.53}}, FIT_DEGENERATE, -1, -1},
        {"the same point twice", {{0.1, 0.1}, {0.9, 0.1}, {0.905, 0.11}, {0.1, 0.9}}, FIT_SAME_POINT, 1, 2},
        {"first and last the same", {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.11, 0.1}}, FIT_SAME_POINT, 0, 3},
    };
    for (const Case &entry : cases) {
        CalibrationMatrix matrix{};
        // Both begin at -1, which is also what the degenerate cases expect, so a pair wrongly
        // named there would show.
        int first = -1;
        int second = -1;
        EXPECT_EQ(FitCalibration(entry.Raw, FRAMEBUFFER_TARGETS, CALIBRATION_TARGETS, &matrix, &first, &second),
                  entry.Expected)
            << entry.Name;
        EXPECT_EQ(first, entry.First) << entry.Name;
        EXPECT_EQ(second, entry.Second) << entry.Name;
    }
    // Far enough apart, just: taken.
    const CalibrationPoint apart[] = {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.16}, {0.1, 0.16}};
    // The strip here is 0.06 high, against 0.035 in the refused case along one edge, so the limit
    // on the spread lies between the two. A change of that limit has to keep both results.
    CalibrationMatrix matrix{};
    EXPECT_EQ(FitCalibration(apart, FRAMEBUFFER_TARGETS, CALIBRATION_TARGETS, &matrix), FIT_DONE);
}

// A null port gives the rule that matches by vendor, a port name the one that matches by the
// physical path of that port. The values are written with six decimals and their trailing zeros
// are dropped: -0.0000101 becomes -0.000010 and then -0.00001.
TEST(FormatRule, ByVendorAndByPort) {
    const CalibrationMatrix matrix{{-1, 0, 1, 0, 1.25, -0.0000101}};
    char text[512];
    ASSERT_GT(FormatRule(matrix, nullptr, text, sizeof text), 0);
    EXPECT_STREQ(text,
                 "# The panel's calibration, written by trelvin-calibrate.\n"
                 "ACTION!=\"remove\", SUBSYSTEM==\"input\", KERNEL==\"event*\", \\\n"
                 "  ATTRS{id/vendor}==\"0031\", \\\n"
                 "  ENV{LIBINPUT_CALIBRATION_MATRIX}=\"-1 0 1 0 1.25 -0.00001\"\n");
    ASSERT_GT(FormatRule(matrix, "ttyUSB0", text, sizeof text), 0);
    EXPECT_STREQ(text,
                 "# The calibration of the panel on ttyUSB0, written by trelvin-calibrate.\n"
                 "ACTION!=\"remove\", SUBSYSTEM==\"input\", KERNEL==\"event*\", \\\n"
                 "  ENV{ID_ZARVONIX}==\"1\", ATTRS{phys}==\"ttyUSB0/serio0/input0\", \\\n"
                 "  ENV{LIBINPUT_CALIBRATION_MATRIX}=\"-1 0 1 0 1.25 -0.00001\"\n");
    // What a fit leaves of a zero (a turned panel's), -0 or 5e-17, is
    // written as a plain 0; a millionth is kept, without an exponent, which
    // libinput's parser refuses.
    const CalibrationMatrix turned{{-0.0, -1, 1, 1, 5.35e-17, -3e-7}};
    ASSERT_GT(FormatRule(turned, nullptr, text, sizeof text), 0);
    // -3e-7 rounds to zero at six decimals and must lose its sign too, like the -0.0 at the front.
    EXPECT_NE(std::string(text).find("=\"0 -1 1 1 0 0\"\n"), std::string::npos) << text;
    const CalibrationMatrix small{{1e-6, 1, 0.1234567, 1, 0, 0}};
    ASSERT_GT(FormatRule(small, nullptr, text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("=\"0.000001 1 0.123457 1 0 0\"\n"), std::string::npos) << text;
    // 60 bytes cannot hold the rule. The answer must be -1 and not a shortened text, as half a
    // rule could otherwise end up in the file.
    EXPECT_EQ(FormatRule(matrix, nullptr, text, 60), -1);

    char path[128];
    ASSERT_GT(DefaultRulePath(nullptr, path, sizeof path), 0);
    EXPECT_STREQ(path, "/etc/udev/rules.d/70-zarvonix-calibration.rules");
    ASSERT_GT(DefaultRulePath("ttyS1", path, sizeof path), 0);
    // udev takes rules files in the order of their names, so the port's 71- file comes after the
    // general 70- file and its matrix is the one that stands for that port.
    EXPECT_STREQ(path, "/etc/udev/rules.d/71-zarvonix-calibration-ttyS1.rules");
}

// A port's name becomes part of a file name and of a quoted match in the rule. A slash would lead
// to another directory, a quote or a newline would end the string or the line, and * is a pattern
// to udev. A dot within a name is allowed, but not \".\" or \"..\" alone.
TEST(PortNameValid, Cases) {
    for (const char *good : {"ttyS1", "ttyUSB0", "ttyAMA0", "rfcomm0", "tty_x-1.2"}) {
        EXPECT_TRUE(PortNameValid(good)) << good;
    }
    // The last name has only letters and digits, 34 of them, and is refused for its length.
    for (const char *bad : {"", ".", "..", "../ttyS1", "tty/S1", "ttyS1\"", "ttyS1 x", "tty\nS1", "tty*",
                            "ttyS1\\", "a123456789012345678901234567890123"}) {
        EXPECT_FALSE(PortNameValid(bad)) << bad;
    }
}

TEST(FormatEquivalents, XAndTslib) {
    // Mirrored left to right on a panel of 100..4000 by 0..4095, 800x480.
    const CalibrationMatrix matrix{{-1, 0, 1, 0, 1, 0}};
    char text[1024];
    // The two ranges are the raw limits of X and Y. The quotes in the device's name must come out
    // as underscores, as they would end the quoted argument of the xinput line.
    ASSERT_GT(FormatEquivalents(matrix, "stand-in \"0031\"", {100, 4000}, {0, 4095}, 800, 480, text, sizeof text),
              0);
    const std::string shown = text;
    // X takes the full three by three matrix, so the fixed last row 0 0 1 follows the six fitted
    // values.
    EXPECT_NE(shown.find("xinput set-prop \"stand-in _0031_\" \"libinput Calibration Matrix\" "
                         "-1, 0, 1, 0, 1, 0, 0, 0, 1\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Option \"CalibrationMatrix\" \"-1 0 1 0 1 0 0 0 1\"\n"), std::string::npos) << shown;
    // pointercal's x = (k2 + k0*X + k1*Y) / k6, y = (k5 + k3*X + k4*Y) / k6:
    // the raw left end maps to the screen's right edge and back.
    long k[7] = {};
    int width = 0;
    int height = 0;
    const size_t at = shown.find("/etc/pointercal:\n");
    ASSERT_NE(at, std::string::npos) << shown;
    // The blank after the newline in the format takes any indentation. Nine results mean that all
    // seven coefficients and both sizes were there.
    ASSERT_EQ(std::sscanf(shown.c_str() + at, "/etc/pointercal:\n %ld %ld %ld %ld %ld %ld %ld %d %d", &k[0], &k[1],
                          &k[2], &k[3], &k[4], &k[5], &k[6], &width, &height),
              9);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 480);
    // Works out a pixel from raw units as tslib would. Mirrored, x = 800 - (X - 100) * 800 / 3900,
    // so a raw 100 gives 800, 2050 gives 400 and 4000 gives 0.
    const auto pixel = [&](double x, double y) {
        return CalibrationPoint{(static_cast<double>(k[2]) + static_cast<double>(k[0]) * x + static_cast<double>(k[1]) * y) / static_cast<double>(k[6]),
                                (static_cast<double>(k[5]) + static_cast<double>(k[3]) * x + static_cast<double>(k[4]) * y) / static_cast<double>(k[6])};
    };
    EXPECT_NEAR(pixel(100, 0).X, 800, 0.01);
    // The coefficients are whole numbers, so the error in k[0] is multiplied by the raw X and is
    // largest at this end; hence the wider bound.
    EXPECT_NEAR(pixel(4000, 4095).X, 0, 0.05);  // the coefficients' rounding
    EXPECT_NEAR(pixel(4000, 4095).Y, 480, 0.01);
    EXPECT_NEAR(pixel(2050, 2047.5).X, 400, 0.01);
    EXPECT_NEAR(pixel(2050, 2047.5).Y, 240, 0.01);

    // Without a screen size there are no pixels to scale to. That is no failure: the text is still
    // made, with a remark in place of the pointercal line.
    ASSERT_GT(FormatEquivalents(matrix, "x", {0, 4095}, {0, 4095}, 0, 0, text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("tslib: /etc/pointercal needs the screen's size"), std::string::npos) << text;
}

// Records of struct input_event, as the node hands them out.
struct Records {
    std::vector<struct input_event> Events;
    void Add(uint16_t type, uint16_t code, int32_t value) {
        // The braces zero the whole record, its time included, so no stray bytes go into the pipe.
        struct input_event event {};
        event.type = type;
        event.code = code;
        event.value = value;
        Events.push_back(event);
    }
    void Sync() { Add(EV_SYN, SYN_REPORT, 0); }
    // A touch as TAMB's and RIVO's nodes report it; an axis given as -1 is
    // left out, as the kernel leaves out a value that did not change.
    void Single(int x, int y) {
        if (x >= 0) Add(EV_ABS, ABS_X, x);
        if (y >= 0) Add(EV_ABS, ABS_Y, y);
        Add(EV_KEY, BTN_TOUCH, 1);
        Sync();
        // The lift in a report of its own is what completes a touch; a contact without it is not
        // reported, as NoTouchInTheTime checks.
        Add(EV_KEY, BTN_TOUCH, 0);
        Sync();
    }
    // VOX's: slot 0's positions, with a second finger in slot 1 meanwhile.
    void Multi(int x, int y, int tracking) {
        Add(EV_ABS, ABS_MT_SLOT, 0);
        Add(EV_ABS, ABS_MT_TRACKING_ID, tracking);
        Add(EV_ABS, ABS_MT_POSITION_X, x);
        Add(EV_ABS, ABS_MT_POSITION_Y, y);
        Add(EV_KEY, BTN_TOUCH, 1);
        Add(EV_ABS, ABS_X, x);
        Add(EV_ABS, ABS_Y, y);
        Sync();
        Add(EV_ABS, ABS_MT_SLOT, 1);
        Add(EV_ABS, ABS_MT_TRACKING_ID, tracking + 1);
        // Values far from those the tests expect, so that a reader mixing up the slots gives a
        // plainly wrong position.
        Add(EV_ABS, ABS_MT_POSITION_X, 7);
        Add(EV_ABS, ABS_MT_POSITION_Y, 9);
        Sync();
        // Slot 1 is still the current one, so this lifts the second finger; the first needs its
        // slot chosen again before its own -1.
        Add(EV_ABS, ABS_MT_TRACKING_ID, -1);
        Add(EV_ABS, ABS_MT_SLOT, 0);
        Add(EV_ABS, ABS_MT_TRACKING_ID, -1);
        Add(EV_KEY, BTN_TOUCH, 0);
        Sync();
    }
};

// A pipe holding the records, its write end closed unless kept open.
int PipeOf(const Records &records, int *writeEnd = nullptr) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    const size_t size = records.Events.size() * sizeof(struct input_event);
    // All is written before anyone reads, so the records must fit into the pipe's buffer, or this
    // write would block for good. Some dozens of records are far below the usual 64 KiB on Linux.
    if (size > 0 && write(ends[1], records.Events.data(), size) != static_cast<ssize_t>(size)) {
        return -1;
    }
    // With the write end closed a reader meets the end of the file after the last record. Kept
    // open, the pipe merely falls silent, which is what a wait that times out needs. The caller
    // then has to close both ends.
    if (writeEnd != nullptr) {
        *writeEnd = ends[1];
    } else {
        close(ends[1]);
    }
    return ends[0];
}

constexpr int kPatience = test_support::PATIENCE_MS;

// The same reader serves every call, since it has to carry the last position from touch to touch:
// the second touch sends only Y and still has to give X = 100, the third only X and keeps Y = 900.
TEST(ReadTouch, SingleTouchKeepsAnAxisThatDidNotChange) {
    Records records;
    records.Single(100, 200);
    records.Single(-1, 900);  // the same X
    records.Single(3000, -1);  // the same Y
    records.Add(EV_ABS, ABS_X, 50);  // a contact cut short by lost records
    records.Add(EV_KEY, BTN_TOUCH, 1);
    records.Sync();
    // SYN_DROPPED tells that the kernel lost records, so the position gathered for this contact
    // can't be relied on. Its lift must give no touch, and the next result has to be (60, 70), not
    // one with X = 50.
    records.Add(EV_SYN, SYN_DROPPED, 0);
    records.Add(EV_KEY, BTN_TOUCH, 0);
    records.Sync();
    records.Single(60, 70);
    const int fd = PipeOf(records);
    ASSERT_GE(fd, 0);
    TouchReader reader{false, 0, false, false, false, 0, 0};
    const int expected[][2] = {{100, 200}, {100, 900}, {3000, 900}, {60, 70}};
    for (const auto &touch : expected) {
        int x = -1;
        int y = -1;
        ASSERT_EQ(ReadTouch(fd, &reader, kPatience, &x, &y), 0);
        EXPECT_EQ(x, touch[0]);
        EXPECT_EQ(y, touch[1]);
    }
    int x = -1;
    int y = -1;
    // The end of the pipe gives the same -2 as a wait that ran out.
    EXPECT_EQ(ReadTouch(fd, &reader, kPatience, &x, &y), -2);  // the pipe's end
    close(fd);
}

TEST(ReadTouch, MultiTouchTakesTheFirstContact) {
    Records records;
    records.Multi(1000, 2000, 10);
    records.Multi(3000, 100, 12);
    const int fd = PipeOf(records);
    ASSERT_GE(fd, 0);
    // The first field is true here, and the reader goes by the slots.
    TouchReader reader{true, 0, false, false, false, 0, 0};
    const int expected[][2] = {{1000, 2000}, {3000, 100}};
    for (const auto &touch : expected) {
        int x = -1;
        int y = -1;
        ASSERT_EQ(ReadTouch(fd, &reader, kPatience, &x, &y), 0);
        EXPECT_EQ(x, touch[0]);
        EXPECT_EQ(y, touch[1]);
    }
    close(fd);
}

TEST(ReadTouch, NoTouchInTheTime) {
    Records records;
    records.Add(EV_ABS, ABS_X, 5);  // a contact that never lifts
    records.Add(EV_KEY, BTN_TOUCH, 1);
    records.Sync();
    int writeEnd = -1;
    // The write end stays open so that the 50 ms really have to pass; closed, the end of the pipe
    // would give -2 at once.
    const int fd = PipeOf(records, &writeEnd);
    ASSERT_GE(fd, 0);
    TouchReader reader{false, 0, false, false, false, 0, 0};
    int x = -1;
    int y = -1;
    EXPECT_EQ(ReadTouch(fd, &reader, 50, &x, &y), -2);
    // Without a touch the results are left as the caller set them, although an X had already
    // arrived.
    EXPECT_EQ(x, -1);
    close(fd);
    close(writeEnd);
}

// A frame of 64x48 in a buffer with a line longer than the picture, and
// a canary byte around it that nothing may touch.
TEST(DrawCrosshair, OnTheFrameAndNowhereElse) {
    // The three pixel sizes are gone through because the line's length, the offsets and the bytes
    // of White all depend on them.
    for (const uint32_t bytes : {2U, 3U, 4U}) {
        constexpr uint32_t width = 64;
        constexpr uint32_t height = 48;
        const uint32_t stride = width * bytes + 8;
        // 16 canary bytes lie before the frame and 16 after it, and the 8 spare bytes at the end
        // of each line hold the canary too. With 4 bytes a pixel a line is 264 bytes and the whole
        // buffer 264 * 48 + 32 = 12704.
        std::vector<uint8_t> memory(stride * height + 32, 0xA5);
        const Frame frame{memory.data() + 16, width, height, stride, bytes, bytes == 2 ? 0xFFFFU : 0xFFFFFFU};
        const auto lit = [&](uint32_t x, uint32_t y) {
            const uint8_t *pixel = frame.Pixels + y * stride + x * bytes;
            bool on = true;
            for (uint32_t b = 0; b < bytes; ++b) {
                // A pixel counts as lit only if each of its bytes matches White, lowest byte
                // first. With 4 bytes a pixel the fourth must therefore be 0.
                on = on && pixel[b] == static_cast<uint8_t>(frame.White >> (8 * b));
            }
            return on;
        };
        ClearFrame(frame);
        DrawCrosshair(frame, 30, 25);
        int count = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                count += lit(x, y) ? 1 : 0;
            }
        }
        // Four arms and the one pixel they share. The centre (30, 25) is far enough from the edges
        // for no arm to be cut, which this count depends on.
        EXPECT_EQ(count, 4 * CROSSHAIR_ARM + 1) << bytes;
        EXPECT_TRUE(lit(30, 25) && lit(30 - CROSSHAIR_ARM, 25) && lit(30 + CROSSHAIR_ARM, 25) && lit(30, 5) && lit(30, 45));
        EXPECT_FALSE(lit(31, 26) || lit(30 - CROSSHAIR_ARM - 1, 25) || lit(30 + CROSSHAIR_ARM + 1, 25));
        // At a corner the arms are cut at the picture's edge.
        ClearFrame(frame);
        // At (0, 47) only the arms to the right and up remain, at (63, 0) those to the left and
        // down. Unsigned coordinates would wrap round if an arm ran past 0.
        DrawCrosshair(frame, 0, height - 1);
        DrawCrosshair(frame, width - 1, 0);
        EXPECT_TRUE(lit(0, height - 1) && lit(CROSSHAIR_ARM, height - 1) && lit(0, height - 1 - CROSSHAIR_ARM));
        EXPECT_TRUE(lit(width - 1, 0) && lit(width - 1, CROSSHAIR_ARM));
        for (size_t at = 0; at < memory.size(); ++at) {
            // For the first 16 bytes this wraps to a huge number, but the test of at comes first
            // below and keeps it from being used.
            const size_t offset = at - 16;
            const bool inPicture = at >= 16 && offset < stride * height && offset % stride < width * bytes;
            if (!inPicture) {
                ASSERT_EQ(memory[at], 0xA5) << "byte " << at << " outside the picture, " << bytes << " bytes a pixel";
            }
        }
    }
    EXPECT_EQ(ScreenPixel(0.0, 640), 0);
    EXPECT_EQ(ScreenPixel(0.1, 640), 64);
    // 1.0 * 640 would be 640, one past the last column, so the result is held at 639.
    EXPECT_EQ(ScreenPixel(1.0, 640), 639);
}

TEST(WriteRuleFile, ReplacesTheFileWhole) {
    TempDir dir;
    const std::string path = dir / "70-x.rules";
    // Under this umask a file created with 0644 ends up as 0600, so the mode checked below can
    // only come from setting it explicitly. udev aside, other users should be able to read the
    // rule.
    const mode_t saved = umask(077);
    ASSERT_EQ(WriteRuleFile(path.c_str(), "first\n"), 0);
    ASSERT_EQ(WriteRuleFile(path.c_str(), "second\n"), 0);
    umask(saved);
    EXPECT_EQ(test_support::ReadFile(path), "second\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U);
    // A link there is replaced, not written through.
    const std::string target = dir / "elsewhere";
    ASSERT_TRUE(test_support::WriteFile(target, "kept\n"));
    const std::string link = dir / "71-link.rules";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(WriteRuleFile(link.c_str(), "rule\n"), 0);
    EXPECT_EQ(test_support::ReadFile(target), "kept\n");
    EXPECT_EQ(test_support::ReadFile(link), "rule\n");
    // The three are 70-x.rules, elsewhere and 71-link.rules; a temporary file left by any of the
    // writes would make a fourth.
    EXPECT_EQ(test_support::CountEntries(dir.Path()), 3);  // no file left over
    // A missing directory is not created: the call fails and leaves the reason in errno for the
    // caller's message.
    EXPECT_EQ(WriteRuleFile((dir / "none/70-x.rules").c_str(), "x\n"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A whole run over a pipe of touches: a stand-in for udevadm records its
// calls (or fails), the rule goes into a directory of the test's own.
struct RunFixture {
    // Has to stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    TempDir Dir;
    std::string Calls = Dir / "calls";
    std::string Udevadm = Dir / "udevadm";
    std::string Rule = Dir / "70-zarvonix-calibration.rules";
    // Single touch with both axes from 0 to 4095, the range TouchAll scales to. The last value is
    // the node's name, which the calls to udevadm are expected to carry.
    NodeInfo Node{false, {0, 4095}, {0, 4095}, 0, 0, "stand-in", "event7"};
    Display Screen{};

    explicit RunFixture(int udevadmStatus = 0) {
        // The script adds its arguments as one line to Calls and exits with the given status.
        // Calls doesn't exist until the first run, so its absence shows that udevadm was not
        // called.
        test_support::WriteFile(Udevadm, "#!/bin/sh\necho \"$*\" >>'" + Calls + "'\nexit " +
                                             std::to_string(udevadmStatus) + "\n");
        chmod(Udevadm.c_str(), 0755);
    }
    // Touches on the terminal's targets of a panel mounted as given; a
    // slip adds to the touch of point slipped.
    static void TouchAll(Records *records, const Affine &panel, int slipped = -1, double slip = 0) {
        // Raw fractions become whole counts: 0.5 * 4095 = 2047.5 gives 2048. The mounting and the
        // slip must keep the results from 0 to 4095, as Single leaves out an axis that is
        // negative.
        for (int i = 0; i < CALIBRATION_POINTS; ++i) {
            const CalibrationPoint raw = Map(panel, TERMINAL_TARGETS[i]);
            const double off = i == slipped ? slip : 0;
            records->Single(static_cast<int>(std::lround((raw.X + off) * 4095)), static_cast<int>(std::lround(raw.Y * 4095)));
        }
    }
    // Gives back the status of RunCalibration, with what it wrote to stdout and stderr. The
    // options are a copy, so the paths filled in here don't reach the caller's.
    int Run(const Records &records, CalibrateOptions options, std::string *out, std::string *err) {
        options.Udevadm = Udevadm.c_str();
        // With Print the rule stays unset, as the command too refuses --print together with
        // --rule.
        if (options.Rule == nullptr && !options.Print) {
            options.Rule = Rule.c_str();
        }
        const int fd = PipeOf(records);
        test_support::StderrCapture capture;
        // Text still in the buffer from before would otherwise land in the captured output.
        std::fflush(stdout);
        FILE *saved = std::tmpfile();
        const int savedStdout = dup(1);
        dup2(fileno(saved), 1);
        const int status = RunCalibration(options, fd, Node, Screen);
        // Again before descriptor 1 goes back, or the end of the run's output would go to the real
        // stdout and be missing from out.
        std::fflush(stdout);
        dup2(savedStdout, 1);
        close(savedStdout);
        // Descriptor 1 shared its file position with saved, so the position stands at the end of
        // the output and reading would find nothing.
        std::rewind(saved);
        *out = test_support::ReadAll(fileno(saved));
        std::fclose(saved);
        *err = capture.Text();
        close(fd);
        return status;
    }
};

TEST(RunCalibration, WritesTheRuleAndTakesTheNodeUpAgain) {
    // A quarter turn with some skew that keeps all four corners on the panel: (0, 0) lands at
    // (0.95, 0.08) and (1, 1) at (0.07, 0.93).
    const Affine turned{{0.02, -0.9, 0.95, 0.85, 0, 0.08}};
    RunFixture fixture;
    Records records;
    RunFixture::TouchAll(&records, turned);
    std::string out;
    std::string err;
    ASSERT_EQ(fixture.Run(records, CalibrateOptions{}, &out, &err), 0) << err;
    EXPECT_EQ(err, "");
    const std::string rule = test_support::ReadFile(fixture.Rule);
    const size_t at = rule.find("LIBINPUT_CALIBRATION_MATRIX}=\"");
    ASSERT_NE(at, std::string::npos) << rule;
    CalibrationMatrix matrix{};
    ASSERT_EQ(std::sscanf(rule.c_str() + at, "LIBINPUT_CALIBRATION_MATRIX}=\"%lf %lf %lf %lf %lf %lf", &matrix.Value[0],
                          &matrix.Value[1], &matrix.Value[2], &matrix.Value[3], &matrix.Value[4], &matrix.Value[5]),
              6);
    for (const CalibrationPoint aim : {CalibrationPoint{0.3, 0.7}, CalibrationPoint{0.95, 0.05}}) {
        // Room for the rounding of the touches to whole counts, at most half of 1/4095, and of the
        // matrix to six decimals.
        EXPECT_LT(ScreenDistance(ApplyCalibration(matrix, Map(turned, aim)), aim), 0.001);
    }
    // The order matters: udev must have read the new rule before the node is added again, and
    // --settle waits for the removal to be dealt with before the add. The rule leaves out the
    // remove action, so it is the add that sets the matrix.
    EXPECT_EQ(test_support::ReadFile(fixture.Calls),
              "control --reload\n"
              "trigger --settle --action=remove /sys/class/input/event7\n"
              "trigger --settle --action=add /sys/class/input/event7\n");
    EXPECT_NE(out.find("Touch the top left corner of the picture (1 of 5)"), std::string::npos) << out;
    EXPECT_NE(out.find("Wrote " + fixture.Rule), std::string::npos) << out;
    EXPECT_NE(out.find("xinput set-prop \"stand-in\""), std::string::npos) << out;
}

TEST(RunCalibration, AsksAgainForASlip) {
    RunFixture fixture;
    Records records;
    const Affine plain{{1, 0, 0, 0, 1, 0}};
    // Point 2 is the bottom right corner. Its X becomes 0.92 * 4095, about 3767, where 4095 was
    // due; a slip to the other side would leave the panel's range.
    RunFixture::TouchAll(&records, plain, 2, -0.08);
    records.Single(4095, 4095);  // the bottom right corner again, right
    std::string out;
    std::string err;
    ASSERT_EQ(fixture.Run(records, CalibrateOptions{}, &out, &err), 0) << err;
    EXPECT_NE(out.find("Touch again the bottom right corner of the picture (3 of 5)"), std::string::npos) << out;
    // The exact identity shows that the new touch took the place of the slipped one and was not
    // averaged with it.
    EXPECT_NE(test_support::ReadFile(fixture.Rule).find("\"1 0 0 0 1 0\""), std::string::npos);
}

// Each failure: its line, status 1, no rule written and udevadm not run.
TEST(RunCalibration, FailuresWriteNothing) {
    const Affine plain{{1, 0, 0, 0, 1, 0}};
    struct Case {
        const char *Name;
        Records Touches;
        const char *Line;
    };
    std::vector<Case> cases;
    {
        Case entry{"slips every time", {}, "trelvin-calibrate : The touches do not agree within 1.5 % of the screen\n"};
        RunFixture::TouchAll(&entry.Touches, plain, 2, -0.08);
        // Three more touches, all wrong, must be enough to make the run give up. Were it to ask
        // for a fourth, the pipe would be at its end and the message would be the one about no
        // touch.
        for (int i = 0; i < 3; ++i) {
            entry.Touches.Single(3700, 4095);
        }
        cases.push_back(entry);
    }
    {
        Case entry{"the same point twice", {}, "trelvin-calibrate : Touches 2 and 3 were at the same point\n"};
        entry.Touches.Single(0, 0);
        entry.Touches.Single(4095, 0);
        // Only 5 and 10 counts from the touch before, about 0.003 of the range. The message counts
        // from 1, so indexes 1 and 2 are named as 2 and 3.
        entry.Touches.Single(4090, 10);
        entry.Touches.Single(0, 4095);
        entry.Touches.Single(2047, 2047);
        cases.push_back(entry);
    }
    {
        Case entry{"too close", {}, "trelvin-calibrate : The touches are too close to each other to give a matrix\n"};
        entry.Touches.Single(0, 0);
        entry.Touches.Single(4095, 0);
        // No two of the first four touches are near each other, but all lie within 40 of 4095
        // counts in Y, so they are almost in a line.
        entry.Touches.Single(2000, 40);
        entry.Touches.Single(1000, 20);
        entry.Touches.Single(2047, 2047);
        cases.push_back(entry);
    }
    {
        Case entry{"no touch in the time", {}, "trelvin-calibrate : No touch within 1 seconds\n"};
        // Two touches and then the pipe's end, which counts as a wait that ran out, so this case
        // doesn't take the whole second.
        entry.Touches.Single(0, 0);
        entry.Touches.Single(4095, 0);
        cases.push_back(entry);
    }
    for (const Case &entry : cases) {
        // A new directory for each case, or a file left by one would hide or fake the failure of
        // the next.
        RunFixture fixture;
        CalibrateOptions options;
        options.TimeoutMs = 1000;
        std::string out;
        std::string err;
        EXPECT_EQ(fixture.Run(entry.Touches, options, &out, &err), 1) << entry.Name;
        EXPECT_EQ(err, entry.Line) << entry.Name;
        EXPECT_EQ(access(fixture.Rule.c_str(), F_OK), -1) << entry.Name;
        EXPECT_EQ(access(fixture.Calls.c_str(), F_OK), -1) << entry.Name;
        EXPECT_EQ(test_support::CountEntries(fixture.Dir.Path()), 1) << entry.Name;  // udevadm alone
    }
}

TEST(RunCalibration, PrintWritesNothing) {
    RunFixture fixture;
    Records records;
    RunFixture::TouchAll(&records, {{-1, 0, 1, 0, 1, 0}});
    CalibrateOptions options;
    // The rule goes to stdout instead of a file, and the node is not taken up again, so the script
    // must not have run.
    options.Print = true;
    options.Port = "ttyS1";
    std::string out;
    std::string err;
    ASSERT_EQ(fixture.Run(records, options, &out, &err), 0) << err;
    EXPECT_NE(out.find("ATTRS{phys}==\"ttyS1/serio0/input0\", \\\n  ENV{LIBINPUT_CALIBRATION_MATRIX}=\"-1 0 1 0 1 0\"\n"), std::string::npos)
        << out;
    EXPECT_EQ(access(fixture.Calls.c_str(), F_OK), -1);
    EXPECT_EQ(test_support::CountEntries(fixture.Dir.Path()), 1);
}

TEST(RunCalibration, RuleThatCannotBeWrittenOrReloaded) {
    Records records;
    RunFixture::TouchAll(&records, {{1, 0, 0, 0, 1, 0}});
    {
        RunFixture fixture;
        CalibrateOptions options;
        // Has to outlive the run, as the options hold only a pointer into it.
        const std::string rule = fixture.Dir / "missing/70.rules";
        options.Rule = rule.c_str();
        std::string out;
        std::string err;
        EXPECT_EQ(fixture.Run(records, options, &out, &err), 1);
        EXPECT_EQ(err, "trelvin-calibrate : Failed on writing the rule " + rule + " : No such file or directory\n");
        EXPECT_EQ(access(fixture.Calls.c_str(), F_OK), -1);
    }
    {
        // The script fails on its first call. The rule has been written by then and stays, and the
        // two triggers are not tried, so Calls holds the reload alone.
        RunFixture fixture(1);
        std::string out;
        std::string err;
        EXPECT_EQ(fixture.Run(records, CalibrateOptions{}, &out, &err), 1);
        EXPECT_EQ(err,
                  "trelvin-calibrate : Failed on reloading udev : the rule is written, it applies at the next "
                  "attach\n");
        EXPECT_EQ(test_support::ReadFile(fixture.Calls), "control --reload\n");
    }
}

TEST(OpenDevices, NotTheControllersNodeNorAFramebuffer) {
    TempDir dir;
    const std::string plain = dir / "plain";
    ASSERT_TRUE(test_support::WriteFile(plain, "not a device\n"));
    NodeInfo node{};
    test_support::StderrCapture capture;
    EXPECT_EQ(OpenControllerNode(plain.c_str(), &node), -1);
    // A character device, unlike the plain file, but not an input node; both are refused with the
    // same line.
    EXPECT_EQ(OpenControllerNode("/dev/null", &node), -1);
    Display display{};
    EXPECT_EQ(OpenFramebuffer(plain.c_str(), true, &display), -1);
    EXPECT_EQ(OpenFramebuffer((dir / "fb9").c_str(), true, &display), -1);
    // The flag tells whether the framebuffer must be there. With false a missing one gives 1 and
    // no message, so the five calls leave only four lines in the capture.
    EXPECT_EQ(OpenFramebuffer((dir / "fb9").c_str(), false, &display), 1);
    EXPECT_EQ(capture.Text(), "trelvin-calibrate : " + plain + " is not the controller's event node\n" +
                                  "trelvin-calibrate : /dev/null is not the controller's event node\n" +
                                  "trelvin-calibrate : Failed on mapping the framebuffer " + plain +
                                  " : not a framebuffer\n" + "trelvin-calibrate : Failed on mapping the framebuffer " +
                                  dir.Path() + "/fb9 : No such file or directory\n");
}

TEST(Command, OptionsAndNoNode) {
    if (access(TRELVIN_BINARY, X_OK) != 0) {
        GTEST_SKIP() << "no " TRELVIN_BINARY " in this machine";
    }
    struct Case {
        std::vector<std::string> Args;
        int Status;
        const char *Stderr;  // its start
    };
    // Status 2 stands for a wrong command line, 1 for a run that failed: ttyNONE9 is a valid name,
    // but there is no node for it. \"5s\" shows that a number with anything after it is refused
    // and not read as 5.
    const Case cases[] = {
        {{"--no-such-option"}, 2, "Usage: trelvin-calibrate "},
        {{"--print", "--rule", "/tmp/x.rules"}, 2, "Usage: trelvin-calibrate "},
        {{"extra"}, 2, "Usage: trelvin-calibrate "},
        {{"--port", "../ttyS1"}, 2, "trelvin-calibrate : Not a port's name : ../ttyS1\n"},
        {{"--timeout", "0"}, 2, "trelvin-calibrate : Not a timeout from 1 to 3600 seconds : 0\n"},
        {{"--timeout", "5s"}, 2, "trelvin-calibrate : Not a timeout from 1 to 3600 seconds : 5s\n"},
        {{"--port", "ttyNONE9"}, 1, "trelvin-calibrate : No event node of the controller at /dev/input/Zarvonix-ttyNONE9\n"},
    };
    for (const Case &entry : cases) {
        std::vector<std::string> args = {"trelvin-calibrate"};
        args.insert(args.end(), entry.Args.begin(), entry.Args.end());
        const test_support::RunResult result = test_support::RunProgram(args);
        EXPECT_EQ(result.Status, entry.Status) << entry.Args[0];
        // rfind with position 0 looks only at the start, so this tests for a prefix; the usage
        // text may go on as it likes.
        EXPECT_EQ(result.Stderr.rfind(entry.Stderr, 0), 0U) << entry.Args[0] << ": " << result.Stderr;
        EXPECT_EQ(result.Stdout, "") << entry.Args[0];
    }
    const test_support::RunResult help = test_support::RunProgram({"trelvin-calibrate", "--help"});
    EXPECT_EQ(help.Status, 0);
    // Help that was asked for goes to stdout with status 0, while the same text after a wrong
    // option goes to stderr.
    EXPECT_EQ(help.Stdout.rfind("Usage: trelvin-calibrate ", 0), 0U);
    EXPECT_EQ(help.Stderr, "");
    const test_support::RunResult version = test_support::RunProgram({"trelvin-calibrate", "--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Stdout, "trelvin-calibrate " TRELVIN_VERSION "\n");
}

}  // namespace
