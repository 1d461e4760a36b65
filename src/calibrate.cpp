// trelvin-calibrate's parts that need no device: the fit, the judgement of
// the touches, the rule and its equivalents, the touch reader over a
// descriptor of input_event records and the drawing of the targets.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "calibrate.h"
#include "zarvonix.h"

// The check point lies off the targets' diagonals: from the middle, a slip
// on one corner would look the same as one on the opposite corner.
const CalibrationPoint FRAMEBUFFER_TARGETS[CALIBRATION_POINTS] = {
    {0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}, {0.5, 0.25},
};

const CalibrationPoint TERMINAL_TARGETS[CALIBRATION_POINTS] = {
    {0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.5, 0.25},
};

namespace {

// One output axis: the least-squares s = p*x + q*y + r. Taken about the
// touches' mean, the normal equations' third row and column fall apart
// from the first two, and the 2x2 left is well conditioned whenever the
// spread check passed.
void FitAxis(const CalibrationPoint *raw, const double *target, int count, CalibrationPoint mean, double suu,
             double suv, double svv, double *row) {
    double sus = 0;
    double svs = 0;
    double meanTarget = 0;
    for (int i = 0; i < count; ++i) {
        meanTarget += target[i];
    }
    meanTarget /= count;
    for (int i = 0; i < count; ++i) {
        const double u = raw[i].X - mean.X;
        const double v = raw[i].Y - mean.Y;
        sus += u * (target[i] - meanTarget);
        svs += v * (target[i] - meanTarget);
    }
    const double det = suu * svv - suv * suv;
    const double p = (sus * svv - svs * suv) / det;
    const double q = (svs * suu - sus * suv) / det;
    row[0] = p;
    row[1] = q;
    row[2] = meanTarget - p * mean.X - q * mean.Y;
}

// The largest miss of the fit over the chosen points (bit i: point i).
double LargestMiss(const CalibrationMatrix &matrix, const CalibrationPoint *raw, const CalibrationPoint *screen,
                   unsigned chosen) {
    double largest = 0;
    for (int i = 0; i < CALIBRATION_POINTS; ++i) {
        if ((chosen & (1U << i)) != 0) {
            largest = std::fmax(largest, ScreenDistance(ApplyCalibration(matrix, raw[i]), screen[i]));
        }
    }
    return largest;
}

// The fit over the chosen points alone.
CalibrationFit FitChosen(const CalibrationPoint *raw, const CalibrationPoint *screen, unsigned chosen,
                         CalibrationMatrix *matrix) {
    CalibrationPoint pickedRaw[CALIBRATION_POINTS];
    CalibrationPoint pickedScreen[CALIBRATION_POINTS];
    int count = 0;
    for (int i = 0; i < CALIBRATION_POINTS; ++i) {
        if ((chosen & (1U << i)) != 0) {
            pickedRaw[count] = raw[i];
            pickedScreen[count] = screen[i];
            ++count;
        }
    }
    return FitCalibration(pickedRaw, pickedScreen, count, matrix);
}

// A number of the matrix as the rule and X's lines show it: six places
// after the point at most, never an exponent, which libinput's parser of
// the property refuses (the whole matrix with it), and a zero a fit leaves
// as 5e-17 or -0 shown as the 0 it is.
struct ShownNumber {
    char Text[32];
    explicit ShownNumber(double value) : Text{} {
        (void)std::snprintf(Text, sizeof Text, "%.6f", value);
        char *end = Text + std::strlen(Text);
        while (end > Text && end[-1] == '0') {
            --end;
        }
        if (end > Text && end[-1] == '.') {
            --end;
        }
        *end = '\0';
        if (std::strcmp(Text, "-0") == 0 || Text[0] == '\0') {
            (void)std::snprintf(Text, sizeof Text, "0");
        }
    }
};

}  // namespace

CalibrationFit FitCalibration(const CalibrationPoint *raw, const CalibrationPoint *screen, int count,
                              CalibrationMatrix *matrix, int *first, int *second) {
    // Three points at least fix an affine map; more than the fixed arrays
    // below hold is no calibration of this program's.
    if (count < 3 || count > CALIBRATION_POINTS * 2) {
        return FIT_DEGENERATE;
    }
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (std::fabs(raw[i].X - raw[j].X) < CALIBRATION_SAME_POINT &&
                std::fabs(raw[i].Y - raw[j].Y) < CALIBRATION_SAME_POINT) {
                if (first != nullptr) {
                    *first = i;
                }
                if (second != nullptr) {
                    *second = j;
                }
                return FIT_SAME_POINT;
            }
        }
    }
    CalibrationPoint mean{0, 0};
    for (int i = 0; i < count; ++i) {
        mean.X += raw[i].X;
        mean.Y += raw[i].Y;
    }
    mean.X /= count;
    mean.Y /= count;
    double suu = 0;
    double suv = 0;
    double svv = 0;
    for (int i = 0; i < count; ++i) {
        const double u = raw[i].X - mean.X;
        const double v = raw[i].Y - mean.Y;
        suu += u * u;
        suv += u * v;
        svv += v * v;
    }
    // The smaller eigenvalue of the touches' covariance: their variance
    // along the direction they spread least.
    const double half = (suu + svv) / 2 / count;
    const double apart = std::hypot((suu - svv) / 2 / count, suv / count);
    if (half - apart < CALIBRATION_MIN_SPREAD * CALIBRATION_MIN_SPREAD) {
        return FIT_DEGENERATE;
    }
    double targetX[CALIBRATION_POINTS * 2];
    double targetY[CALIBRATION_POINTS * 2];
    for (int i = 0; i < count; ++i) {
        targetX[i] = screen[i].X;
        targetY[i] = screen[i].Y;
    }
    FitAxis(raw, targetX, count, mean, suu, suv, svv, matrix->Value);
    FitAxis(raw, targetY, count, mean, suu, suv, svv, matrix->Value + 3);
    return FIT_DONE;
}

CalibrationPoint ApplyCalibration(const CalibrationMatrix &matrix, CalibrationPoint raw) {
    const double *m = matrix.Value;
    return {m[0] * raw.X + m[1] * raw.Y + m[2], m[3] * raw.X + m[4] * raw.Y + m[5]};
}

double ScreenDistance(CalibrationPoint from, CalibrationPoint to) {
    return std::hypot(from.X - to.X, from.Y - to.Y);
}

int FindSlip(const CalibrationPoint *raw, const CalibrationPoint *screen) {
    constexpr unsigned all = (1U << CALIBRATION_POINTS) - 1;
    // Each point against the fit over the others: a slip shows in full
    // there, where in a fit that includes it it is spread over every point.
    CalibrationMatrix matrix{};
    bool agree = true;
    for (int left = 0; left < CALIBRATION_POINTS && agree; ++left) {
        agree = FitChosen(raw, screen, all & ~(1U << left), &matrix) == FIT_DONE &&
                LargestMiss(matrix, raw, screen, 1U << left) <= CALIBRATION_LIMIT;
    }
    if (agree) {
        return -1;
    }
    // The slip is the point without which the others agree best.
    int slip = 0;
    double best = HUGE_VAL;
    for (int left = 0; left < CALIBRATION_POINTS; ++left) {
        const unsigned others = all & ~(1U << left);
        if (FitChosen(raw, screen, others, &matrix) != FIT_DONE) {
            continue;
        }
        const double miss = LargestMiss(matrix, raw, screen, others);
        if (miss < best) {
            best = miss;
            slip = left;
        }
    }
    return slip;
}

bool PortNameValid(const char *port) {
    const size_t length = std::strlen(port);
    if (length == 0 || length > 32 || std::strcmp(port, ".") == 0 || std::strcmp(port, "..") == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = port[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

int FormatRule(const CalibrationMatrix &matrix, const char *port, char *text, size_t size) {
    const double *m = matrix.Value;
    char numbers[200];
    const int written = std::snprintf(numbers, sizeof numbers, "%s %s %s %s %s %s", ShownNumber(m[0]).Text,
                                      ShownNumber(m[1]).Text, ShownNumber(m[2]).Text, ShownNumber(m[3]).Text,
                                      ShownNumber(m[4]).Text, ShownNumber(m[5]).Text);
    if (written < 0 || static_cast<size_t>(written) >= sizeof numbers) {
        return -1;
    }
    int length = 0;
    if (port == nullptr) {
        length = std::snprintf(text, size,
                               "# The panel's calibration, written by trelvin-calibrate.\n"
                               "ACTION!=\"remove\", SUBSYSTEM==\"input\", KERNEL==\"event*\", \\\n"
                               "  ATTRS{id/vendor}==\"%04x\", \\\n"
                               "  ENV{LIBINPUT_CALIBRATION_MATRIX}=\"%s\"\n",
                               CONTROLLER_PROTOCOL, numbers);
    } else {
        // The port is named by the phys the kernel's driver gives the input
        // device, "PORT/serio0/input0", as for the port's name in
        // 65-trelvin-touch.rules; every ATTRS{} of a rule must match one and
        // the same device, so the vendor comes from that rule's mark,
        // which it has set by then.
        length = std::snprintf(text, size,
                               "# The calibration of the panel on %s, written by trelvin-calibrate.\n"
                               "ACTION!=\"remove\", SUBSYSTEM==\"input\", KERNEL==\"event*\", \\\n"
                               "  ENV{ID_ZARVONIX}==\"1\", ATTRS{phys}==\"%s/serio0/input0\", \\\n"
                               "  ENV{LIBINPUT_CALIBRATION_MATRIX}=\"%s\"\n",
                               port, port, numbers);
    }
    return length < 0 || static_cast<size_t>(length) >= size ? -1 : length;
}

int DefaultRulePath(const char *port, char *path, size_t size) {
    // The port's rule sorts after the one for every panel, so that its
    // matrix is the one the port's node keeps.
    const int length = port == nullptr
                           ? std::snprintf(path, size, "/etc/udev/rules.d/70-zarvonix-calibration.rules")
                           : std::snprintf(path, size, "/etc/udev/rules.d/71-zarvonix-calibration-%s.rules", port);
    return length < 0 || static_cast<size_t>(length) >= size ? -1 : length;
}

int FormatEquivalents(const CalibrationMatrix &matrix, const char *deviceName, AxisRange x, AxisRange y,
                      int width, int height, char *text, size_t size) {
    const double *m = matrix.Value;
    // The kernel's name of the device, in double quotes on a shell line.
    char name[80];
    size_t at = 0;
    for (const char *c = deviceName; *c != '\0' && at + 1 < sizeof name; ++c) {
        const bool plain = *c >= ' ' && *c <= '~' && *c != '"' && *c != '\\' && *c != '$' && *c != '`';
        name[at++] = plain ? *c : '_';
    }
    name[at] = '\0';
    const ShownNumber shown[6] = {ShownNumber(m[0]), ShownNumber(m[1]), ShownNumber(m[2]),
                                  ShownNumber(m[3]), ShownNumber(m[4]), ShownNumber(m[5])};
    int length = std::snprintf(text, size,
                               "X with the libinput driver, while it runs:\n"
                               "  xinput set-prop \"%s\" \"libinput Calibration Matrix\" "
                               "%s, %s, %s, %s, %s, %s, 0, 0, 1\n"
                               "or in the panel's InputClass section of xorg.conf.d:\n"
                               "  Option \"CalibrationMatrix\" \"%s %s %s %s %s %s 0 0 1\"\n",
                               name, shown[0].Text, shown[1].Text, shown[2].Text, shown[3].Text, shown[4].Text,
                               shown[5].Text, shown[0].Text, shown[1].Text, shown[2].Text, shown[3].Text,
                               shown[4].Text, shown[5].Text);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return -1;
    }
    int more = 0;
    const double rangeX = x.Maximum - x.Minimum;
    const double rangeY = y.Maximum - y.Minimum;
    if (width > 0 && height > 0 && rangeX > 0 && rangeY > 0) {
        // tslib's linear filter: pixel = (k[2] + k[0]*X + k[1]*Y) / k[6]
        // for x, k[3..5] likewise for y, in raw device units.
        constexpr double scale = 65536;
        long k[6];
        const double w = width;
        const double h = height;
        k[0] = std::lround(w * m[0] / rangeX * scale);
        k[1] = std::lround(w * m[1] / rangeY * scale);
        k[2] = std::lround(w * (m[2] - m[0] * x.Minimum / rangeX - m[1] * y.Minimum / rangeY) * scale);
        k[3] = std::lround(h * m[3] / rangeX * scale);
        k[4] = std::lround(h * m[4] / rangeY * scale);
        k[5] = std::lround(h * (m[5] - m[3] * x.Minimum / rangeX - m[4] * y.Minimum / rangeY) * scale);
        more = std::snprintf(text + length, size - static_cast<size_t>(length),
                             "tslib, in /etc/pointercal:\n  %ld %ld %ld %ld %ld %ld %ld %d %d\n", k[0], k[1], k[2],
                             k[3], k[4], k[5], static_cast<long>(scale), width, height);
    } else {
        more = std::snprintf(text + length, size - static_cast<size_t>(length),
                             "tslib: /etc/pointercal needs the screen's size in pixels, which only a framebuffer "
                             "gives\n");
    }
    if (more < 0 || static_cast<size_t>(more) >= size - static_cast<size_t>(length)) {
        return -1;
    }
    return length + more;
}

namespace {

// The end of a frame: 1 when it ends a contact.
int TakeReport(TouchReader *reader, uint16_t code) {
    if (code == SYN_DROPPED) {
        // The records up to the next report are lost: the contact in
        // flight is not trusted.
        reader->Down = false;
        reader->Lifted = false;
        return 0;
    }
    if (code != SYN_REPORT || !reader->Lifted) {
        return 0;
    }
    reader->Lifted = false;
    const bool completed = reader->Down;
    reader->Down = false;
    return completed ? 1 : 0;
}

void TakeContact(TouchReader *reader, bool down) {
    if (down) {
        reader->Down = true;
    } else {
        reader->Lifted = true;
    }
}

void TakeAxis(TouchReader *reader, uint16_t code, int32_t value) {
    if (!reader->MultiTouch) {
        // The kernel sends an axis only when it changed: a touch at the
        // last one's X brings no ABS_X, so the last value stays.
        if (code == ABS_X) {
            reader->X = value;
        } else if (code == ABS_Y) {
            reader->Y = value;
        }
        return;
    }
    if (code == ABS_MT_SLOT) {
        reader->Slot = value;
        return;
    }
    if (reader->Slot != 0) {
        return;
    }
    if (code == ABS_MT_POSITION_X) {
        reader->X = value;
    } else if (code == ABS_MT_POSITION_Y) {
        reader->Y = value;
    } else if (code == ABS_MT_TRACKING_ID) {
        TakeContact(reader, value >= 0);
    }
}

}  // namespace

int TakeTouchEvent(TouchReader *reader, const struct input_event &event) {
    if (event.type == EV_SYN) {
        return TakeReport(reader, event.code);
    }
    if (event.type == EV_KEY && event.code == BTN_TOUCH) {
        TakeContact(reader, event.value != 0);
    } else if (event.type == EV_ABS) {
        TakeAxis(reader, event.code, event.value);
    }
    return 0;
}

int ReadTouch(int fd, TouchReader *reader, int timeoutMs, int *x, int *y) {
    struct timespec started {};
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        const int64_t left = timeoutMs - MillisecondsSince(started);
        if (left <= 0) {
            return -2;
        }
        struct pollfd ready = {fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (polled == 0) {
            return -2;
        }
        struct input_event event {};
        const ssize_t length = read(fd, &event, sizeof event);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -1;
        }
        if (length == 0) {
            return -2;
        }
        if (static_cast<size_t>(length) != sizeof event) {
            errno = EIO;
            return -1;
        }
        if (TakeTouchEvent(reader, event) == 1) {
            *x = reader->X;
            *y = reader->Y;
            return 0;
        }
    }
}

namespace {

void PutPixel(const Frame &frame, uint32_t x, uint32_t y, uint32_t value) {
    uint8_t *pixel = frame.Pixels + static_cast<size_t>(y) * frame.Stride + static_cast<size_t>(x) * frame.BytesPerPixel;
    for (uint32_t byte = 0; byte < frame.BytesPerPixel; ++byte) {
        pixel[byte] = static_cast<uint8_t>(value >> (8 * byte));
    }
}

}  // namespace

void ClearFrame(const Frame &frame) {
    for (uint32_t line = 0; line < frame.Height; ++line) {
        std::memset(frame.Pixels + static_cast<size_t>(line) * frame.Stride, 0,
                    static_cast<size_t>(frame.Width) * frame.BytesPerPixel);
    }
}

void DrawCrosshair(const Frame &frame, int x, int y) {
    const int width = static_cast<int>(frame.Width);
    const int height = static_cast<int>(frame.Height);
    for (int offset = -CROSSHAIR_ARM; offset <= CROSSHAIR_ARM; ++offset) {
        if (y >= 0 && y < height && x + offset >= 0 && x + offset < width) {
            PutPixel(frame, static_cast<uint32_t>(x + offset), static_cast<uint32_t>(y), frame.White);
        }
        if (x >= 0 && x < width && y + offset >= 0 && y + offset < height) {
            PutPixel(frame, static_cast<uint32_t>(x), static_cast<uint32_t>(y + offset), frame.White);
        }
    }
}

int ScreenPixel(double share, uint32_t size) {
    const double pixel = std::floor(share * size);
    if (pixel < 0) {
        return 0;
    }
    return pixel >= size ? static_cast<int>(size) - 1 : static_cast<int>(pixel);
}
