// What the emulated machine's C helpers and the benchmark's driver share:
// stand-in input devices through uinput, children started the way a test
// starts them and how they ended, waits, number parsing and errors.
//
// Errors: tv_die and tv_fail print one line on standard error, beginning
// with tv_program, and exit 2; a helper sets tv_program first thing. The
// uinput calls return -1 instead, so that the benchmark can report and go
// on; tv_uinput_step then names the step that failed, errno its reason.
#ifndef TVLIB_H
#define TVLIB_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

extern const char *tv_program;

_Noreturn void tv_die(const char *what);
_Noreturn void tv_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// TEXT as a whole number in C's notation (0x hex, leading 0 octal) of at
// most MAX, e.g. a vendor; tv_fail otherwise.
unsigned long tv_parse_number(const char *text, unsigned long max);
// TEXT as a whole non-negative decimal number (a count, a time); tv_fail
// otherwise.
long tv_parse_count(const char *text);

// Sleeps the whole time, through signals that interrupt it.
void tv_sleep_us(long us);
double tv_now_ms(void);

// Blocks SIGTERM, SIGINT and SIGHUP and puts them in *stops, for sigwait:
// blocked before the thing they end is made, none of them is lost.
void tv_block_stops(sigset_t *stops);

// A uinput device with one key (BTN_TOUCH) and this identity; its fd.
extern const char *tv_uinput_step;
int tv_uinput_create(unsigned bus, unsigned vendor, unsigned product, const char *name);
// The phys the devices made from now on carry, as a driver gives its
// device's ("ttyS1/serio0/input0"); NULL for none.
extern const char *tv_uinput_phys;
// A uinput device that reports touches as a single-touch screen does:
// BTN_TOUCH, ABS_X and ABS_Y from 0 to TV_TOUCH_MAX, INPUT_PROP_DIRECT;
// its fd.
#define TV_TOUCH_MAX 4095
int tv_uinput_create_touch(unsigned bus, unsigned vendor, unsigned product, const char *name);
// One touch at X, Y on such a device: down (with its position) and up, each
// closed by a report; 0, or -1 with errno.
int tv_uinput_touch(int fd, int x, int y);
// A uinput device that reports touches as a multi-touch screen does (a
// driver's slots with the single-touch axes beside them): that device's
// keys and axes, and ABS_MT_SLOT (TV_TOUCH_SLOTS slots), ABS_MT_TRACKING_ID,
// ABS_MT_POSITION_X and ABS_MT_POSITION_Y from 0 to TV_TOUCH_MAX; its fd.
#define TV_TOUCH_SLOTS 2
int tv_uinput_create_mt_touch(unsigned bus, unsigned vendor, unsigned product, const char *name);
// One touch at X, Y on such a device: a contact in slot 0, with the
// single-touch events beside it, down and up, each closed by a report.
int tv_uinput_mt_touch(int fd, int x, int y);
// The name ("eventN") of the device's event node in sysfs, looked for every
// POLL_US for at most TRIES times: the evdev handler may attach a moment
// after the device is created.
int tv_uinput_event_name(int fd, char *name, size_t size, long poll_us, int tries);
// Waits until PATH is a character device, looked for every POLL_US for at
// most TRIES times.
int tv_wait_char_device(const char *path, long poll_us, int tries);
void tv_uinput_destroy(int fd);

// In a child just forked to run a program of a test: default signal
// dispositions and an empty signal mask (a shell's background job would
// inherit SIGINT ignored), standard input from /dev/null, standard error
// into ERR_PATH unless it is NULL (exits 126 when that cannot be opened).
void tv_child_reset(const char *err_path);
// Waits for CHILD to end - all of its threads, since waitpid reports a
// process only then - for at most SECONDS: 0 and its wait status in
// *status, or 1 after killing it when the time ran out.
int tv_wait_child(pid_t child, unsigned seconds, int *status);
// "exit N\n" or "signal N\n" for a wait status.
void tv_status_text(int status, char *text, size_t size);
// Writes TEXT to PATH whole, through a rename; tv_die on failure.
void tv_write_whole(const char *path, const char *text);

// The terminal that a helper's one argument names, opened with ACCESS
// (O_RDONLY, O_RDWR) and O_NOCTTY | O_NONBLOCK, so that the helper never
// becomes its controlling process nor waits for a carrier. Without exactly
// one argument prints "usage: USAGE" and exits 2; a failed open prints
// why and exits 1.
int tv_open_terminal_arg(int argc, char **argv, const char *usage, int access);

#endif
