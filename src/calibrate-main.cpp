// trelvin-calibrate: works out the panel's calibration matrix from touches
// on targets and hands it to libinput through a udev rule.
//
// The run opens the controller's node, shows four targets and a check point
// (crosshairs on the framebuffer, or the picture's corners named on the
// terminal), reads a touch for each, asks again for a touch that does not
// agree with the others, and only then writes the rule, reloads udev and
// brings the node up anew for its consumers.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fb.h>
#include <linux/input.h>

#include "calibrate.h"
#include "zarvonix.h"

namespace {

// The order follows the target tables: corners clockwise from the top left, then the check point,
// whose wording matches the share {0.5, 0.25} in TERMINAL_TARGETS. ShowTarget and TargetPoint use
// the same index, so a change of order here must be made there too.
constexpr const char *kWhere[CALIBRATION_POINTS] = {
    "top left corner", "top right corner", "bottom right corner", "bottom left corner",
    "point halfway across and a quarter of the way down",
};

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void WriteUsage(FILE *stream) {
    (void)std::fputs("Usage: trelvin-calibrate [--port PORT] [--fb DEVICE] [--rule FILE | --print] [--timeout SECONDS]\n"
                     "       trelvin-calibrate --help | --version\n\n"
                     "Calibrates the Zarvonix panel for libinput: touch each target shown, then the\n"
                     "check point; the matrix goes to a udev rule as LIBINPUT_CALIBRATION_MATRIX.\n\n"
                     "  --port PORT       the panel on PORT (its node /dev/input/Zarvonix-PORT)\n"
                     "  --fb DEVICE       the framebuffer for the targets (default /dev/fb0)\n"
                     "  --rule FILE       write the rule to FILE\n"
                     "  --print           print the rule, write nothing\n"
                     "  --timeout SECONDS wait for each touch this long (default 30)\n",
                     stream);
}

// strerror's text without its shared buffer.
struct Reason {
    char Text[128];
    // The GNU strerror_r may return a string of its own and leave the buffer unused, so such a
    // text is copied in. Callers use Reason(errno).Text within one call: the temporary, and so its
    // Text, lives until that whole expression ends.
    explicit Reason(int error) : Text{} {
        const char *text = strerror_r(error, Text, sizeof Text);
        if (text != Text) {
            (void)std::snprintf(Text, sizeof Text, "%s", text);
        }
    }
};

// The kernel gives its capability bits as an array of unsigned long. With 64-bit words bit 53 is
// bit 53 of word 0; with 32-bit words it is bit 21 of word 1. The caller's array must reach as far
// as the bit asked for.
bool BitSet(const unsigned long *bits, unsigned bit) {
    constexpr unsigned width = sizeof(unsigned long) * CHAR_BIT;
    return ((bits[bit / width] >> (bit % width)) & 1UL) != 0;
}

// Runs PROGRAM ARGS... and waits for it; true when it exited 0.
bool RunProgram(const char *const *argv) {
    pid_t child = -1;
    // posix_spawnp's argument vector is not const for historic reasons; it
    // is not written to.
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR waits again; any other
    // failure leaves the child's result unknown and counts as failure.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // A child ended by a signal has no exit status, so WIFEXITED is asked first and such an end is
    // false as well.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The screen point comes from TargetPoint and is turned back into a pixel here. The index counts
// from 0 and is shown from 1, so index 0 reads "1 of 5". The prompt is flushed because the caller
// goes on to wait for the touch, and an unfinished buffer would leave the user without it.
void ShowTarget(const Display &display, CalibrationPoint screen, int index, bool again) {
    if (display.HasFrame) {
        ClearFrame(display.Picture);
        DrawCrosshair(display.Picture, ScreenPixel(screen.X, display.Picture.Width),
                      ScreenPixel(screen.Y, display.Picture.Height));
        (void)std::printf("%s the crosshair (%d of %d%s).\n", again ? "Touch again" : "Touch", index + 1,
                          CALIBRATION_POINTS, index == CALIBRATION_TARGETS ? ", the check point" : "");
    } else {
        (void)std::printf("%s the %s of the picture (%d of %d%s).\n", again ? "Touch again" : "Touch",
                          kWhere[index], index + 1, CALIBRATION_POINTS,
                          index == CALIBRATION_TARGETS ? ", the check point" : "");
    }
    (void)std::fflush(stdout);
}

// A touch for target index, normalised by the node's axes; 0, or -1 with
// the failure line written.
int TakeTouch(int fd, TouchReader *reader, const CalibrateOptions &options, const NodeInfo &node,
              CalibrationPoint *raw) {
    int x = 0;
    int y = 0;
    // ReadTouch gives -2 when the time is up, and also when the descriptor ends; -1 is an error
    // with errno set, which is read before any other call can change it.
    const int got = ReadTouch(fd, reader, options.TimeoutMs, &x, &y);
    if (got == -2) {
        (void)std::fprintf(stderr, "trelvin-calibrate : No touch within %d seconds\n", options.TimeoutMs / 1000);
        return -1;
    }
    if (got != 0) {
        (void)std::fprintf(stderr, "trelvin-calibrate : Failed on reading the touches : %s\n", Reason(errno).Text);
        return -1;
    }
    // The cast makes the division one of doubles. On an axis from 100 to 4100 a touch at 1100
    // gives 1000 / 4000 = 0.25. The divisor is above zero because OpenControllerNode refuses a
    // node whose maximum is not above its minimum. The result is not clamped to 0..1.
    raw->X = static_cast<double>(x - node.X.Minimum) / (node.X.Maximum - node.X.Minimum);
    raw->Y = static_cast<double>(y - node.Y.Minimum) / (node.Y.Maximum - node.Y.Minimum);
    return 0;
}

// The target's point: the middle of the pixel the crosshair crosses at,
// which is where a consumer maps a touch on it.
CalibrationPoint TargetPoint(const Display &display, int index) {
    // Without a frame the user touches the picture's own corners, so the shares stand as they are
    // and no pixel is involved.
    if (!display.HasFrame) {
        return TERMINAL_TARGETS[index];
    }
    const CalibrationPoint share = FRAMEBUFFER_TARGETS[index];
    const uint32_t width = display.Picture.Width;
    const uint32_t height = display.Picture.Height;
    // On a width of 1024 the share 0.1 falls in pixel floor(102.4) = 102, and the target becomes
    // 102.5 / 1024. ShowTarget's ScreenPixel turns that back into 102, so the crosshair drawn and
    // the point fitted agree.
    return {(ScreenPixel(share.X, width) + 0.5) / width, (ScreenPixel(share.Y, height) + 0.5) / height};
}

// The rule's file and the reload: 0, or 1 with the failure line written.
int InstallRule(const CalibrateOptions &options, const NodeInfo &node, const char *rule) {
    char path[PATH_MAX];
    if (options.Rule != nullptr) {
        // The length is checked before the copy, since a shortened path would name another file.
        if (std::strlen(options.Rule) >= sizeof path) {
            (void)std::fprintf(stderr, "trelvin-calibrate : Failed on writing the rule %s : %s\n", options.Rule,
                               Reason(ENAMETOOLONG).Text);
            return 1;
        }
        (void)std::snprintf(path, sizeof path, "%s", options.Rule);
    } else if (DefaultRulePath(options.Port, path, sizeof path) < 0) {
        return 1;
    }
    // The rule must be in place before udev is told to reload; on failure nothing is reloaded.
    if (WriteRuleFile(path, rule) != 0) {
        (void)std::fprintf(stderr, "trelvin-calibrate : Failed on writing the rule %s : %s\n", path,
                           Reason(errno).Text);
        return 1;
    }
    (void)std::printf("Wrote %s\n", path);
    char device[64];
    (void)std::snprintf(device, sizeof device, "/sys/class/input/%s", node.EventName);
    // The node's consumers take the matrix when they take the device up:
    // it goes away for them and comes back, as after a replug.
    const char *reload[] = {options.Udevadm, "control", "--reload", nullptr};
    // With --settle udevadm waits until the triggered events are handled, so the removal is
    // finished before the add begins.
    const char *remove[] = {options.Udevadm, "trigger", "--settle", "--action=remove", device, nullptr};
    const char *add[] = {options.Udevadm, "trigger", "--settle", "--action=add", device, nullptr};
    // The order matters: the reload makes udev read the new rule, and only an add after it sets
    // the matrix. The first failure skips the rest, and the rule file stays where it was written.
    if (!RunProgram(reload) || !RunProgram(remove) || !RunProgram(add)) {
        (void)std::fputs("trelvin-calibrate : Failed on reloading udev : the rule is written, it applies at the next attach\n",
                         stderr);
        return 1;
    }
    (void)std::printf("The node /dev/input/%s was taken up again with the matrix.\n", node.EventName);
    return 0;
}

}  // namespace

// On success the caller owns the descriptor returned. On -1 a failure line has been written and
// nothing stays open. The node is opened non-blocking; ReadTouch does its waiting in poll and
// takes EAGAIN as a reason to wait again.
int OpenControllerNode(const char *path, NodeInfo *info) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            (void)std::fprintf(stderr, "trelvin-calibrate : No event node of the controller at %s\n", path);
        } else {
            (void)std::fprintf(stderr, "trelvin-calibrate : Failed on opening %s : %s\n", path, Reason(errno).Text);
        }
        return -1;
    }
    *info = NodeInfo{};
    struct input_id id {};
    // The size is rounded up to whole words: 64 axis bits take (64 + 63) / 64 = 1 word of 64 bits,
    // or 2 words of 32.
    unsigned long axes[(ABS_CNT + sizeof(unsigned long) * CHAR_BIT - 1) / (sizeof(unsigned long) * CHAR_BIT)] = {};
    struct input_absinfo x {};
    struct input_absinfo y {};
    // EVIOCGBIT returns the count of bytes it copied, so success is any value from 0 up, unlike
    // the first ioctl, which is compared with 0.
    bool ours = ioctl(fd, EVIOCGID, &id) == 0 && id.vendor == CONTROLLER_PROTOCOL &&
                ioctl(fd, EVIOCGBIT(EV_ABS, sizeof axes), axes) >= 0;
    if (ours) {
        // The multitouch axes are taken only when both are there. The choice also goes to the
        // TouchReader, which then listens to the same codes, so the ranges read here are those of
        // the values it delivers.
        info->MultiTouch = BitSet(axes, ABS_MT_POSITION_X) && BitSet(axes, ABS_MT_POSITION_Y);
        const unsigned codeX = info->MultiTouch ? ABS_MT_POSITION_X : ABS_X;
        const unsigned codeY = info->MultiTouch ? ABS_MT_POSITION_Y : ABS_Y;
        // Each test relies on the ones before it: the axes must exist before their ranges are
        // asked for, and an empty range is refused because TakeTouch divides by its width.
        ours = BitSet(axes, codeX) && BitSet(axes, codeY) && ioctl(fd, EVIOCGABS(codeX), &x) == 0 &&
               ioctl(fd, EVIOCGABS(codeY), &y) == 0 && x.maximum > x.minimum && y.maximum > y.minimum;
    }
    if (!ours) {
        (void)std::fprintf(stderr, "trelvin-calibrate : %s is not the controller's event node\n", path);
        (void)close(fd);
        return -1;
    }
    info->X = {x.minimum, x.maximum};
    info->Y = {y.minimum, y.maximum};
    // The kernel reports an axis only when it changes. The reader starts from these values, so
    // that a first touch which leaves one axis as it was still has a coordinate for it.
    info->StartX = x.value;
    info->StartY = y.value;
    // The length asked for leaves out the last byte, which NodeInfo{} has set to zero, so that
    // even a name that fills the buffer is terminated.
    if (ioctl(fd, EVIOCGNAME(sizeof info->Name - 1), info->Name) < 0) {
        (void)std::snprintf(info->Name, sizeof info->Name, "Zarvonix");
    }
    char node[PATH_MAX];
    // The path may be a link. Its end, such as /dev/input/event5, gives the name event5, by which
    // InstallRule finds the device under /sys/class/input.
    if (realpath(path, node) == nullptr) {
        (void)std::fprintf(stderr, "trelvin-calibrate : Failed on opening %s : %s\n", path, Reason(errno).Text);
        (void)close(fd);
        return -1;
    }
    const char *slash = std::strrchr(node, '/');
    const char *eventName = slash == nullptr ? node : slash + 1;
    if (std::strlen(eventName) >= sizeof info->EventName) {
        (void)std::fprintf(stderr, "trelvin-calibrate : %s is not the controller's event node\n", path);
        (void)close(fd);
        return -1;
    }
    std::memcpy(info->EventName, eventName, std::strlen(eventName) + 1);
    return fd;
}

// Gives 0 with the picture mapped, 1 when there is no framebuffer and none was named, and -1 with
// the failure line written. After 1 the display has HasFrame false, which sends the run to the
// terminal prompts. After 0 the display owns the mapping and the descriptor until
// CloseFramebuffer.
int OpenFramebuffer(const char *path, bool named, Display *display) {
    *display = Display{};
    display->Fd = -1;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing default device is no error. One named by the user must open, and a
        // default that is there but cannot be opened, for want of permission say, is a failure
        // too.
        if (!named && (errno == ENOENT || errno == ENODEV || errno == ENXIO)) {
            return 1;
        }
        (void)std::fprintf(stderr, "trelvin-calibrate : Failed on mapping the framebuffer %s : %s\n", path,
                           Reason(errno).Text);
        return -1;
    }
    struct fb_var_screeninfo var {};
    struct fb_fix_screeninfo fix {};
    const char *why = nullptr;
    int mapFailure = 0;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        why = "not a framebuffer";
    } else if (fix.type != FB_TYPE_PACKED_PIXELS || fix.visual != FB_VISUAL_TRUECOLOR ||
               (var.bits_per_pixel != 16 && var.bits_per_pixel != 24 && var.bits_per_pixel != 32)) {
        why = "its pixels are not 16, 24 or 32 bits of true colour";
    } else {
        const size_t bytes = var.bits_per_pixel / 8;
        // This is the offset just past the last visible pixel: for 1920 by 1080 at 4 bytes, a
        // stride of 7680 and no panning, 1079 * 7680 + 1920 * 4 = 8294400. The visible part may
        // begin at an offset within the memory, so both offsets count.
        const size_t end = static_cast<size_t>(var.yoffset + var.yres - 1) * fix.line_length +
                           static_cast<size_t>(var.xoffset + var.xres) * bytes;
        // The zero sizes are tested ahead of the end, as a height of 0 can make the subtraction of
        // 1 above wrap around.
        if (var.xres == 0 || var.yres == 0 || end > fix.smem_len) {
            why = "its picture lies outside its memory";
        } else {
            void *mapping = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapping == MAP_FAILED) {
                // Kept at once, because errno may change before the line is written. A null why is
                // what marks this case there.
                mapFailure = errno;
            } else {
                display->HasFrame = true;
                display->Mapping = mapping;
                display->MappingLength = fix.smem_len;
                display->Fd = fd;
                // The mask of one colour: in a 5-6-5 pixel red, 5 bits at offset 11, gives 0xF800,
                // green 0x07E0 and blue 0x001F. Together they are 0xFFFF, the White of the frame.
                // A field of length 0 adds nothing.
                const auto component = [](const struct fb_bitfield &field) {
                    return field.length == 0 ? 0U : ((1U << field.length) - 1U) << field.offset;
                };
                // Pixels points at the first visible pixel and not at the start of the memory,
                // which is why the mapping's address is kept apart for munmap.
                display->Picture = Frame{static_cast<uint8_t *>(mapping) +
                                             static_cast<size_t>(var.yoffset) * fix.line_length +
                                             static_cast<size_t>(var.xoffset) * bytes,
                                         var.xres,
                                         var.yres,
                                         fix.line_length,
                                         static_cast<uint32_t>(bytes),
                                         component(var.red) | component(var.green) | component(var.blue)};
                return 0;
            }
        }
    }
    (void)std::fprintf(stderr, "trelvin-calibrate : Failed on mapping the framebuffer %s : %s\n", path,
                       why != nullptr ? why : Reason(mapFailure).Text);
    (void)close(fd);
    return -1;
}

// Does nothing for a display without a frame, so the caller need not ask which kind it has.
void CloseFramebuffer(Display *display) {
    if (!display->HasFrame) {
        return;
    }
    // The picture must be cleared while it is still mapped. It is left black; what was shown
    // before the run is not put back.
    ClearFrame(display->Picture);
    (void)munmap(display->Mapping, display->MappingLength);
    (void)close(display->Fd);
    display->HasFrame = false;
}

// The text goes to a temporary file in the same directory, which is then renamed over the path: a
// reader finds either the old file or the whole new one, and a failure leaves the old one as it
// was. Gives 0, or -1 with errno set.
int WriteRuleFile(const char *path, const char *text) {
    // udev reads only files named *.rules: the file being written is none.
    const char *slash = std::strrchr(path, '/');
    const int directoryLength = slash == nullptr ? 1 : static_cast<int>(slash - path);
    const char *directory = slash == nullptr ? "." : slash == path ? "/" : path;
    const char *name = slash == nullptr ? path : slash + 1;
    char temporary[PATH_MAX];
    // "/etc/udev/rules.d/a.rules" gives "/etc/udev/rules.d/.a.rules.XXXXXX", "a.rules" gives
    // "./.a.rules.XXXXXX", and "/a.rules" prints no directory and gives "/.a.rules.XXXXXX" without
    // a double slash. Staying in one directory keeps the rename within one file system.
    const int length = std::snprintf(temporary, sizeof temporary, "%.*s/.%s.XXXXXX",
                                     slash == path ? 0 : directoryLength, directory, name);
    // A shortened name would lose the six X that mkostemp needs at the end.
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const size_t size = std::strlen(text);
    size_t done = 0;
    // mkostemp creates the file for its owner alone; the rule is made readable for everyone, as
    // the mode goes along with the rename.
    int result = fchmod(fd, 0644);
    while (result == 0 && done < size) {
        const ssize_t written = write(fd, text + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            result = -1;
            break;
        }
        // A write may take only part of the text, so the next one goes on from here.
        done += static_cast<size_t>(written);
    }
    // The rename must not make a file whose text is not on the disk yet.
    if (result == 0) {
        result = fsync(fd);
    }
    // The close and the unlink below can change errno, so the error of the writing or the fsync is
    // kept from here.
    const int savedErrno = errno;
    if (close(fd) != 0 && result == 0) {
        result = -1;
    }
    if (result == 0 && rename(temporary, path) == 0) {
        return 0;
    }
    // A result of 0 at this point means that the rename failed, and errno is still its own.
    const int failure = result == 0 ? errno : savedErrno;
    (void)unlink(temporary);
    errno = failure;
    return -1;
}

int RunCalibration(const CalibrateOptions &options, int nodeFd, const NodeInfo &node, const Display &display) {
    // One reader serves the whole run: an axis that does not change between two touches keeps its
    // value from the touch before.
    TouchReader reader{node.MultiTouch, 0, false, false, false, node.StartX, node.StartY};
    CalibrationPoint raw[CALIBRATION_POINTS];
    CalibrationPoint screen[CALIBRATION_POINTS];
    for (int i = 0; i < CALIBRATION_POINTS; ++i) {
        screen[i] = TargetPoint(display, i);
        ShowTarget(display, screen[i], i, false);
        if (TakeTouch(nodeFd, &reader, options, node, &raw[i]) != 0) {
            return 1;
        }
    }
    CalibrationMatrix matrix{};
    for (int retakes = 0;; ++retakes) {
        int first = -1;
        int second = -1;
        // The matrix comes from the corner targets alone, so the check point remains an
        // independent test of it. The fit is made anew on each round, since a retake has changed
        // one of the touches.
        const CalibrationFit fit = FitCalibration(raw, screen, CALIBRATION_TARGETS, &matrix, &first, &second);
        if (fit == FIT_SAME_POINT) {
            (void)std::fprintf(stderr, "trelvin-calibrate : Touches %d and %d were at the same point\n", first + 1,
                               second + 1);
            return 1;
        }
        if (fit == FIT_DEGENERATE) {
            (void)std::fputs("trelvin-calibrate : The touches are too close to each other to give a matrix\n",
                             stderr);
            return 1;
        }
        // FindSlip judges all the points, the check point included, each against a fit over the
        // others. A negative answer is the only way on to the rule.
        const int slip = FindSlip(raw, screen);
        if (slip < 0) {
            break;
        }
        // With Retakes at 2 the rounds 0 and 1 each ask for a touch again, and a disagreement on
        // round 2 ends the run.
        if (retakes == options.Retakes) {
            (void)std::fprintf(stderr, "trelvin-calibrate : The touches do not agree within %g %% of the screen\n",
                               CALIBRATION_LIMIT * 100);
            return 1;
        }
        ShowTarget(display, screen[slip], slip, true);
        // The new touch replaces the one in doubt; the others are kept.
        if (TakeTouch(nodeFd, &reader, options, node, &raw[slip]) != 0) {
            return 1;
        }
    }
    // This miss is already within CALIBRATION_LIMIT, because FindSlip has held the check point
    // against a fit over the same four targets. It is shown for information and decides nothing.
    const double checkMiss =
        ScreenDistance(ApplyCalibration(matrix, raw[CALIBRATION_TARGETS]), screen[CALIBRATION_TARGETS]);
    (void)std::printf("The check point is %.2f %% of the screen from where the matrix puts it.\n", checkMiss * 100);
    char rule[512];
    if (FormatRule(matrix, options.Port, rule, sizeof rule) < 0) {
        return 1;
    }
    char equivalents[1024];
    // Sizes of 0 make FormatEquivalents write a note in place of the tslib numbers, which need a
    // size in pixels.
    const int width = display.HasFrame ? static_cast<int>(display.Picture.Width) : 0;
    const int height = display.HasFrame ? static_cast<int>(display.Picture.Height) : 0;
    if (FormatEquivalents(matrix, node.Name, node.X, node.Y, width, height, equivalents, sizeof equivalents) < 0) {
        return 1;
    }
    if (options.Print) {
        (void)std::fputs(rule, stdout);
        (void)std::fputs(equivalents, stdout);
        // With --print the output is the whole result, so a stdout that cannot be written makes
        // the run fail. InstallRule is not reached.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The equivalents are printed whether or not this worked, as they serve without udev; the
    // status remains that of the installation.
    const int installed = InstallRule(options, node, rule);
    (void)std::fputs(equivalents, stdout);
    (void)std::fflush(stdout);
    return installed;
}

namespace {

// The value of option name at argv[*at], given as "--name VALUE" or
// "--name=VALUE"; null when argv[*at] is not that option. *at moves past
// what was taken; *missing tells an option given without its value.
const char *OptionValue(int argc, char **argv, int *at, const char *name, bool *missing) {
    const char *word = argv[*at];
    const size_t length = std::strlen(name);
    if (std::strncmp(word, name, length) != 0) {
        return nullptr;
    }
    if (word[length] == '=') {
        // "--port=ttyS1" gives "ttyS1". "--port=" gives an empty text and not null, so the option
        // counts as given and its value is judged later.
        return word + length + 1;
    }
    // A longer word that merely begins with the name, such as "--portable" for "--port", is
    // another option.
    if (word[length] != '\0') {
        return nullptr;
    }
    if (*at + 1 >= argc) {
        *missing = true;
        return nullptr;
    }
    // The next word is taken whatever it looks like, even when it begins with dashes. The caller's
    // loop then steps past it.
    ++*at;
    return argv[*at];
}

// Whole seconds from 1 to 3600, as milliseconds; 0, or -1 for anything else.
int ReadTimeout(const char *text, int *milliseconds) {
    char *end = nullptr;
    // strtol does not clear errno on success, so a value left from earlier would look like an
    // overflow.
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    // "30s" fails on the text left over, an empty word on end == text, and "0" and "3601" on the
    // range. The upper limit also keeps the product at 3600000, which fits an int.
    if (errno != 0 || end == text || *end != '\0' || seconds < 1 || seconds > 3600) {
        return -1;
    }
    *milliseconds = static_cast<int>(seconds * 1000);
    return 0;
}

// The command line, read into options: 0, 1 for --help or --version
// (answered), or the status of a usage error (its line written).
int ReadCommandLine(int argc, char **argv, CalibrateOptions *options) {
    bool help = false;
    bool version = false;
    bool wrong = false;
    const char *timeout = nullptr;
    // The loop only gathers; the values are judged after it. An option given twice keeps its last
    // value.
    for (int at = 1; at < argc && !wrong; ++at) {
        const char *word = argv[at];
        bool missing = false;
        const char *value = nullptr;
        if (std::strcmp(word, "--help") == 0) {
            help = true;
        } else if (std::strcmp(word, "--version") == 0) {
            version = true;
        } else if (std::strcmp(word, "--print") == 0) {
            options->Print = true;
        } else if ((value = OptionValue(argc, argv, &at, "--port", &missing)) != nullptr) {
            options->Port = value;
        } else if ((value = OptionValue(argc, argv, &at, "--fb", &missing)) != nullptr) {
            options->Framebuffer = value;
        } else if ((value = OptionValue(argc, argv, &at, "--rule", &missing)) != nullptr) {
            options->Rule = value;
        } else if ((value = OptionValue(argc, argv, &at, "--timeout", &missing)) != nullptr) {
            timeout = value;
        } else {
            wrong = true;
        }
        wrong = wrong || missing;
    }
    // A wrong command line wins over --help. --print and --rule exclude each other, since one
    // writes no file and the other names it.
    if (wrong || (options->Print && options->Rule != nullptr)) {
        WriteUsage(stderr);
        return 2;
    }
    if (help || version) {
        if (help) {
            WriteUsage(stdout);
        } else {
            (void)std::fputs("trelvin-calibrate " TRELVIN_VERSION "\n", stdout);
        }
        return 1;
    }
    if (timeout != nullptr && ReadTimeout(timeout, &options->TimeoutMs) != 0) {
        (void)std::fprintf(stderr, "trelvin-calibrate : Not a timeout from 1 to 3600 seconds : %s\n", timeout);
        return 2;
    }
    // The name becomes part of the node's path, the rule's file name and the rule's text, so it is
    // checked before any of them is built.
    if (options->Port != nullptr && !PortNameValid(options->Port)) {
        (void)std::fprintf(stderr, "trelvin-calibrate : Not a port's name : %s\n", options->Port);
        return 2;
    }
    return 0;
}

}  // namespace

// The exit status is 0 for success, 1 for a failed run and 2 for a wrong command line.
// ReadCommandLine's 1 means an answered --help or --version and must not go out as it is.
int RunCalibrate(int argc, char **argv) {
    CalibrateOptions options;
    const int read = ReadCommandLine(argc, argv, &options);
    if (read == 1) {
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (read != 0) {
        return read;
    }
    char nodePath[128];
    if (options.Port == nullptr) {
        (void)std::snprintf(nodePath, sizeof nodePath, "%s", EVENT_LINK_PATH);
    } else {
        (void)std::snprintf(nodePath, sizeof nodePath, "%s-%s", EVENT_LINK_PATH, options.Port);
    }
    NodeInfo node{};
    const int nodeFd = OpenControllerNode(nodePath, &node);
    if (nodeFd < 0) {
        return 1;
    }
    Display display{};
    const bool named = options.Framebuffer != nullptr;
    // A result of 1 is no failure: the run goes on with the display that has no frame.
    const int shown = OpenFramebuffer(named ? options.Framebuffer : "/dev/fb0", named, &display);
    if (shown < 0) {
        (void)close(nodeFd);
        return 1;
    }
    const int status = RunCalibration(options, nodeFd, node, display);
    // Reached however the calibration ended, so no crosshair stays on the screen after a failed
    // run.
    CloseFramebuffer(&display);
    (void)close(nodeFd);
    return status;
}

#ifndef TRELVIN_NO_MAIN
// Left out when TRELVIN_NO_MAIN is defined, so that RunCalibrate can be linked into a program with
// a main of its own.
int main(int argc, char **argv) {
    return RunCalibrate(argc, argv);
}
#endif
