// trelvin-calibrate: the panel's calibration matrix from touches on
// targets, the rule that hands it to libinput, the touches read from the
// controller's event node and the targets drawn on a framebuffer.
//
// Coordinates are normalised as libinput normalises them before it applies
// LIBINPUT_CALIBRATION_MATRIX: a raw position by its axis' range, from 0
// at the minimum to 1 at the maximum; a point of the screen by its width
// and height. Distances on the screen ("a share of the screen") are in
// those units: 0.01 is a hundredth of the width across, a hundredth of the
// height down.
//
// The same conventions as zarvonix.h: 0 or a value on success, -1 on
// failure, plain functions over plain data.
#ifndef TRELVIN_CALIBRATE_H
#define TRELVIN_CALIBRATE_H

#include <cstddef>
#include <cstdint>

#include <linux/input.h>

struct CalibrationPoint {
    double X;
    double Y;
};

// a b c d e f: x' = a*x + b*y + c, y' = d*x + e*y + f.
struct CalibrationMatrix {
    double Value[6];
};

// Four targets and the check point.
inline constexpr int CALIBRATION_TARGETS = 4;
inline constexpr int CALIBRATION_POINTS = CALIBRATION_TARGETS + 1;

// A target's touch or the check point may miss the fit by this much
// before the touch is asked for again: a careful touch on a resistive
// panel lands well within it, a slip of the finger does not.
inline constexpr double CALIBRATION_LIMIT = 0.015;

// Touches for two targets closer than this, in each axis' range, are the
// same point touched twice.
inline constexpr double CALIBRATION_SAME_POINT = 0.02;

// The touches' narrowest spread, the standard deviation along the
// direction they vary least, below which they give no matrix: all in a
// line, or all in a corner of the panel.
inline constexpr double CALIBRATION_MIN_SPREAD = 0.02;

// Where the framebuffer's targets are, as shares of the screen: the
// corners inset so that a finger can land on them, the check point
// halfway across and a quarter of the way down.
extern const CalibrationPoint FRAMEBUFFER_TARGETS[CALIBRATION_POINTS];
// Without a framebuffer: the picture's very corners, and the same check point.
extern const CalibrationPoint TERMINAL_TARGETS[CALIBRATION_POINTS];

// What FitCalibration found.
enum CalibrationFit {
    FIT_DONE = 0,
    FIT_SAME_POINT = 1,  // two targets' touches at one place
    FIT_DEGENERATE = 2,  // the touches do not span the panel
};

// The least-squares matrix taking raw[i] to screen[i], count >= 3. On
// FIT_SAME_POINT, *first and *second (when not null) are the two.
CalibrationFit FitCalibration(const CalibrationPoint *raw, const CalibrationPoint *screen, int count,
                              CalibrationMatrix *matrix, int *first = nullptr, int *second = nullptr);

CalibrationPoint ApplyCalibration(const CalibrationMatrix &matrix, CalibrationPoint raw);
double ScreenDistance(CalibrationPoint from, CalibrationPoint to);

// Judges the touches of all CALIBRATION_POINTS points (the targets, then
// the check point): -1 when each of them is within CALIBRATION_LIMIT of
// where the fit over the other points puts it; otherwise the point to
// touch again, the one without which the others agree best.
int FindSlip(const CalibrationPoint *raw, const CalibrationPoint *screen);

// The rule's text: the matrix set on the controller's event nodes, by the
// vendor number, and by the port's name too when port is not null. Its
// length, or -1 when it does not fit.
int FormatRule(const CalibrationMatrix &matrix, const char *port, char *text, size_t size);
// The file the rule goes to by default, in /etc/udev/rules.d.
int DefaultRulePath(const char *port, char *path, size_t size);
// A port's name as the rule and the link's name may carry it: a tty's
// name (ttyS1, ttyUSB0), letters, digits, '_', '-', '.', not "." or "..".
bool PortNameValid(const char *port);

// The same calibration for X's libinput driver and for tslib's
// /etc/pointercal (raw device units to pixels of a width x height screen).
struct AxisRange {
    int Minimum;
    int Maximum;
};
int FormatEquivalents(const CalibrationMatrix &matrix, const char *deviceName, AxisRange x, AxisRange y,
                      int width, int height, char *text, size_t size);

// Touches from the controller's event node, as records of struct
// input_event: TAMB and RIVO report ABS_X and ABS_Y, VOX multi-touch
// positions, of which the first contact's (slot 0) counts.
struct TouchReader {
    bool MultiTouch;
    int Slot;          // the slot the positions that come are for
    bool Down;         // a contact is on the panel
    bool Moved;        // a position came during it
    bool Lifted;       // the contact ended in this frame
    int X;
    int Y;
};

// Takes one record; 1 when it completed a touch (the contact lifted), whose
// last position is then in reader->X and reader->Y.
int TakeTouchEvent(TouchReader *reader, const struct input_event &event);

// Reads records from fd until a touch completes, up to timeoutMs; 0 with
// the touch in *x and *y, -1 on a failure to read (errno set), -2 when no
// touch came in the time (for a pipe or a file, also at its end).
int ReadTouch(int fd, TouchReader *reader, int timeoutMs, int *x, int *y);

// A framebuffer's visible picture in memory.
struct Frame {
    uint8_t *Pixels;         // the first visible pixel
    uint32_t Width;
    uint32_t Height;
    uint32_t Stride;         // bytes from one line to the next
    uint32_t BytesPerPixel;  // 2, 3 or 4
    uint32_t White;          // the pixel value of white
};

void ClearFrame(const Frame &frame);
// A crosshair whose lines cross at the pixel (x, y): CROSSHAIR_ARM pixels
// each way, cut at the picture's edge.
inline constexpr int CROSSHAIR_ARM = 20;
void DrawCrosshair(const Frame &frame, int x, int y);
// The pixel a point of the screen falls on.
int ScreenPixel(double share, uint32_t size);

// ---------------------------------------------------------------------------
// The command (calibrate-main.cpp): its steps over the devices.

// The controller's event node, as opened.
struct NodeInfo {
    bool MultiTouch;
    AxisRange X;
    AxisRange Y;
    int StartX;         // the axes' values when opened
    int StartY;
    char Name[80];      // the kernel's name of the device
    char EventName[32]; // "event5": the node the link leads to
};

// Where the targets are shown: a mapped framebuffer, or the terminal.
struct Display {
    bool HasFrame;
    Frame Picture;
    void *Mapping;
    size_t MappingLength;
    int Fd;
};

struct CalibrateOptions {
    const char *Port = nullptr;          // --port, or null
    const char *Framebuffer = nullptr;   // --fb, or null for /dev/fb0 if there is one
    const char *Rule = nullptr;          // --rule, or null for DefaultRulePath
    bool Print = false;                  // --print
    int TimeoutMs = 30000;               // for each touch
    int Retakes = 3;                     // touches asked for again before giving up
    const char *Udevadm = "udevadm";     // what reloads and re-triggers
};

// Opens path as the controller's node and tells what it reports; the
// descriptor, or -1 with the failure line written.
int OpenControllerNode(const char *path, NodeInfo *info);
// 0 with display's frame mapped; 1 when there is no framebuffer at the
// default place (the terminal shows the targets); -1 with the failure
// line written, for a framebuffer there or named that cannot be mapped.
int OpenFramebuffer(const char *path, bool named, Display *display);
void CloseFramebuffer(Display *display);
// path replaced whole by text, mode 0644, through a file of its own in
// the same directory; 0, or -1 with errno and nothing changed.
int WriteRuleFile(const char *path, const char *text);
// The run over an opened node and display: the touches, the matrix, the
// rule and what to tell. The command's exit status.
int RunCalibration(const CalibrateOptions &options, int nodeFd, const NodeInfo &node, const Display &display);
// The whole command.
int RunCalibrate(int argc, char **argv);

#endif
