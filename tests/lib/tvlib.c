/*
 * Makes uinput touch devices and feeds them events, finds their nodes, and prepares and waits for
 * child processes, with small helpers for numbers, time, files and errors. The three create calls
 * go through one builder that differs only by its axes argument. The fd it returns is what the
 * touch, event-name and destroy calls take, and the device lives no longer than that fd stays
 * open. tv_child_reset belongs in the child after fork, tv_wait_child in the parent. Several
 * results travel through globals: the program name, the current uinput step, the phys string and
 * the alarm flag.
 */
#include "tvlib.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>
#include <linux/uinput.h>

const char *tv_program = "tvlib";
// Points at string literals, so nothing frees it. It keeps the last step tried even after success,
// so it is worth reading only after a create call or tv_uinput_event_name has returned -1.
const char *tv_uinput_step = "";

// Reads errno, so call it directly after the failing call, before anything else can change it.
void tv_die(const char *what) {
    fprintf(stderr, "%s: %s: %s\n", tv_program, what, strerror(errno));
    exit(2);
}

void tv_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", tv_program);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(2);
}

static unsigned long parse(const char *text, int base, unsigned long max, const char *what) {
    char *end = NULL;
    // strtoul reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    unsigned long value = strtoul(text, &end, base);
    // end == text catches input without digits, and *end catches trailing text: "12x" stops at the
    // x. strtoul accepts a minus sign and wraps the result to a large positive value, so a leading
    // one is refused separately.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) {
        tv_fail("not %s: %s", what, text);
    }
    return value;
}

unsigned long tv_parse_number(const char *text, unsigned long max) {
    // Base 0 lets the prefix choose: "0x31" gives 49, "031" gives 25 and "31" gives 31.
    return parse(text, 0, max, "a number in range");
}

long tv_parse_count(const char *text) {
    // The LONG_MAX bound keeps the cast from turning negative. Base 10 reads "010" as 10, not 8.
    return (long)parse(text, 10, (unsigned long)LONG_MAX, "a decimal count");
}

void tv_sleep_us(long us) {
    if (us <= 0) return;
    // Split because tv_nsec must stay below one second: 1500000 us becomes 1 s and 500000000 ns.
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    // An interrupted nanosleep writes the remaining time back into t, so each retry sleeps only
    // the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The monotonic clock does not jump when the system time is set. Its zero point is arbitrary, so
// only differences between two readings mean anything.
double tv_now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

// The blocked mask is inherited through fork and exec; tv_child_reset clears it again in a child.
void tv_block_stops(sigset_t *stops) {
    sigemptyset(stops);
    sigaddset(stops, SIGTERM);
    sigaddset(stops, SIGINT);
    sigaddset(stops, SIGHUP);
    sigprocmask(SIG_BLOCK, stops, NULL);
}

// A uinput device with the identity given and BTN_TOUCH; with axes, also
// ABS_X and ABS_Y from 0 to TV_TOUCH_MAX on a direct (touchscreen) device;
// with axes 2, also the multi-touch slots and positions.
static int uinput_create(unsigned bus, unsigned vendor, unsigned product, const char *name, int axes) {
    tv_uinput_step = "open /dev/uinput";
    // O_CLOEXEC keeps an exec'd program from inheriting the fd, which would hold the device open
    // after this process closes it.
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = (__u16)bus;
    setup.id.vendor = (__u16)vendor;
    setup.id.product = (__u16)product;
    setup.id.version = 1;
    snprintf(setup.name, sizeof setup.name, "%s", name);
    struct uinput_abs_setup axis_x, axis_y;
    memset(&axis_x, 0, sizeof axis_x);
    axis_x.code = ABS_X;
    axis_x.absinfo.maximum = TV_TOUCH_MAX;
    axis_y = axis_x;
    axis_y.code = ABS_Y;
    struct uinput_abs_setup mt_slot, mt_id, mt_x, mt_y;
    memset(&mt_slot, 0, sizeof mt_slot);
    mt_slot.code = ABS_MT_SLOT;
    // The maximum is the highest slot index, not the number of slots: 2 slots are 0 and 1.
    mt_slot.absinfo.maximum = TV_TOUCH_SLOTS - 1;
    mt_id = mt_slot;
    mt_id.code = ABS_MT_TRACKING_ID;
    // Matches the modulus 65536 in tv_uinput_mt_touch, whose ids run from 0 to 65535.
    mt_id.absinfo.maximum = 65535;
    mt_x = axis_x;
    mt_x.code = ABS_MT_POSITION_X;
    mt_y = axis_x;
    mt_y.code = ABS_MT_POSITION_Y;
    // Each comma expression names its step before trying it, and || stops at the first failure, so
    // the name left behind is that of the failing ioctl. Capabilities, axis ranges, identity and
    // phys all have to come before UI_DEV_CREATE, which fixes them.
    if ((tv_uinput_step = "UI_SET_EVBIT", ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) ||
        (tv_uinput_step = "UI_SET_KEYBIT", ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) < 0) ||
        (axes && ((tv_uinput_step = "UI_SET_EVBIT", ioctl(fd, UI_SET_EVBIT, EV_ABS) < 0) ||
                  (tv_uinput_step = "UI_SET_ABSBIT", ioctl(fd, UI_SET_ABSBIT, ABS_X) < 0) ||
                  (tv_uinput_step = "UI_SET_ABSBIT", ioctl(fd, UI_SET_ABSBIT, ABS_Y) < 0) ||
                  (tv_uinput_step = "UI_SET_PROPBIT", ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) < 0) ||
                  (tv_uinput_step = "UI_ABS_SETUP", ioctl(fd, UI_ABS_SETUP, &axis_x) < 0) ||
                  (tv_uinput_step = "UI_ABS_SETUP", ioctl(fd, UI_ABS_SETUP, &axis_y) < 0))) ||
        (axes == 2 && ((tv_uinput_step = "UI_SET_ABSBIT", ioctl(fd, UI_SET_ABSBIT, ABS_MT_SLOT) < 0) ||
                       (tv_uinput_step = "UI_SET_ABSBIT", ioctl(fd, UI_SET_ABSBIT, ABS_MT_TRACKING_ID) < 0) ||
                       (tv_uinput_step = "UI_SET_ABSBIT", ioctl(fd, UI_SET_ABSBIT, ABS_MT_POSITION_X) < 0) ||
                       (tv_uinput_step = "UI_SET_ABSBIT", ioctl(fd, UI_SET_ABSBIT, ABS_MT_POSITION_Y) < 0) ||
                       (tv_uinput_step = "UI_ABS_SETUP", ioctl(fd, UI_ABS_SETUP, &mt_slot) < 0) ||
                       (tv_uinput_step = "UI_ABS_SETUP", ioctl(fd, UI_ABS_SETUP, &mt_id) < 0) ||
                       (tv_uinput_step = "UI_ABS_SETUP", ioctl(fd, UI_ABS_SETUP, &mt_x) < 0) ||
                       (tv_uinput_step = "UI_ABS_SETUP", ioctl(fd, UI_ABS_SETUP, &mt_y) < 0))) ||
        (tv_uinput_step = "UI_DEV_SETUP", ioctl(fd, UI_DEV_SETUP, &setup) < 0) ||
        (tv_uinput_phys != NULL && (tv_uinput_step = "UI_SET_PHYS", ioctl(fd, UI_SET_PHYS, tv_uinput_phys) < 0)) ||
        (tv_uinput_step = "UI_DEV_CREATE", ioctl(fd, UI_DEV_CREATE) < 0)) {
        // close may overwrite errno, and the caller needs the reason the ioctl failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Starts as NULL, so UI_SET_PHYS is skipped until a caller sets it. The pointer is read at each
// creation, so its string must still be valid then.
const char *tv_uinput_phys;

int tv_uinput_create(unsigned bus, unsigned vendor, unsigned product, const char *name) {
    return uinput_create(bus, vendor, product, name, 0);
}

int tv_uinput_create_touch(unsigned bus, unsigned vendor, unsigned product, const char *name) {
    return uinput_create(bus, vendor, product, name, 1);
}

// The zeroed timestamp is fine because the kernel stamps the event itself. A short write counts as
// failure.
static int emit(int fd, unsigned type, unsigned code, int value) {
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.type = (__u16)type;
    event.code = (__u16)code;
    event.value = value;
    return write(fd, &event, sizeof event) == (ssize_t)sizeof event ? 0 : -1;
}

int tv_uinput_create_mt_touch(unsigned bus, unsigned vendor, unsigned product, const char *name) {
    return uinput_create(bus, vendor, product, name, 2);
}

int tv_uinput_mt_touch(int fd, int x, int y) {
    static int tracking;
    // A new id marks a new contact. The counter is shared by all devices; it starts at 1 and goes
    // from 65535 to 0, so it never yields -1, which means release.
    tracking = (tracking + 1) % 65536;
    // The slot is selected first because the ABS_MT events after it apply to the current slot.
    // Slot 0 is still current at the release, so id -1 ends that contact without selecting it
    // again.
    if (emit(fd, EV_ABS, ABS_MT_SLOT, 0) != 0 || emit(fd, EV_ABS, ABS_MT_TRACKING_ID, tracking) != 0 ||
        emit(fd, EV_ABS, ABS_MT_POSITION_X, x) != 0 || emit(fd, EV_ABS, ABS_MT_POSITION_Y, y) != 0 ||
        emit(fd, EV_KEY, BTN_TOUCH, 1) != 0 || emit(fd, EV_ABS, ABS_X, x) != 0 || emit(fd, EV_ABS, ABS_Y, y) != 0 ||
        emit(fd, EV_SYN, SYN_REPORT, 0) != 0 || emit(fd, EV_ABS, ABS_MT_TRACKING_ID, -1) != 0 ||
        emit(fd, EV_KEY, BTN_TOUCH, 0) != 0 || emit(fd, EV_SYN, SYN_REPORT, 0) != 0) {
        return -1;
    }
    return 0;
}

int tv_uinput_touch(int fd, int x, int y) {
    // Position and press share the first report, so a reader sees the press already in place; the
    // release gets a report of its own.
    if (emit(fd, EV_ABS, ABS_X, x) != 0 || emit(fd, EV_ABS, ABS_Y, y) != 0 || emit(fd, EV_KEY, BTN_TOUCH, 1) != 0 ||
        emit(fd, EV_SYN, SYN_REPORT, 0) != 0 || emit(fd, EV_KEY, BTN_TOUCH, 0) != 0 ||
        emit(fd, EV_SYN, SYN_REPORT, 0) != 0) {
        return -1;
    }
    return 0;
}

int tv_uinput_event_name(int fd, char *name, size_t size, long poll_us, int tries) {
    char sysname[64] = {0};
    tv_uinput_step = "UI_GET_SYSNAME";
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) return -1;
    char dir[128];
    snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
    for (int i = 0; i < tries; ++i) {
        DIR *d = opendir(dir);
        if (d != NULL) {
            struct dirent *e;
            while ((e = readdir(d)) != NULL) {
                // The directory also holds attributes and perhaps other handlers' nodes, so only
                // the "event" prefix counts.
                if (strncmp(e->d_name, "event", 5) == 0) {
                    snprintf(name, size, "%s", e->d_name);
                    closedir(d);
                    return 0;
                }
            }
            closedir(d);
        }
        tv_sleep_us(poll_us);
    }
    tv_uinput_step = "looking for its event node in sysfs";
    // Set explicitly because the polling above may have left an unrelated errno.
    errno = ENOENT;
    return -1;
}

int tv_wait_char_device(const char *path, long poll_us, int tries) {
    struct stat st;
    for (int i = 0; i < tries; ++i) {
        // A missing path and one of another file type both mean not yet, and both are retried.
        if (stat(path, &st) == 0 && S_ISCHR(st.st_mode)) return 0;
        tv_sleep_us(poll_us);
    }
    return -1;
}

void tv_uinput_destroy(int fd) {
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
}

void tv_child_reset(const char *err_path) {
    // Ignored signals stay ignored across exec, so each is reset here; SIGKILL and SIGSTOP cannot
    // be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
        dup2(in, 0);
        close(in);
    }
    if (err_path != NULL) {
        int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the stdio buffers copied from the parent, which exit would flush a second
        // time.
        if (err < 0) _exit(126);
        dup2(err, 2);
        close(err);
    }
}

static volatile sig_atomic_t timed_out = 0;
static void on_alarm(int sig) {
    (void)sig;
    timed_out = 1;
}

int tv_wait_child(pid_t child, unsigned seconds, int *status) {
    struct sigaction alarm_action;
    memset(&alarm_action, 0, sizeof alarm_action);
    alarm_action.sa_handler = on_alarm;  // no SA_RESTART: it ends the waitpid
    sigaction(SIGALRM, &alarm_action, NULL);
    // Cleared before the alarm is armed, so a timeout from an earlier call is not taken for this
    // one. With SECONDS 0, alarm sets no timer and the wait has no limit.
    timed_out = 0;
    alarm(seconds);
    for (;;) {
        pid_t got = waitpid(child, status, 0);
        if (got == child) {
            // Cancels the pending alarm so that it cannot interrupt later code.
            alarm(0);
            return 0;
        }
        // Another signal also gives EINTR, but with the flag unset the loop waits again while the
        // same alarm keeps running.
        if (got < 0 && errno == EINTR && timed_out) {
            kill(child, SIGKILL);
            // Reaps the killed child so that no zombie remains.
            waitpid(child, status, 0);
            return 1;
        }
        if (got < 0 && errno != EINTR) tv_die("waitpid");
    }
}

void tv_status_text(int status, char *text, size_t size) {
    if (WIFEXITED(status)) {
        snprintf(text, size, "exit %d\n", WEXITSTATUS(status));
    } else {
        // waitpid without WUNTRACED reports only ended children, so one that did not exit was
        // killed by a signal: SIGKILL gives "signal 9".
        snprintf(text, size, "signal %d\n", WTERMSIG(status));
    }
}

void tv_write_whole(const char *path, const char *text) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "w");
    // The temporary file lies beside PATH, so the rename stays on one file system and readers see
    // the old or the new content, never a part. fclose is checked because buffered write errors
    // can surface there.
    if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0 || rename(tmp, path) != 0) {
        tv_die(path);
    }
}

int tv_open_terminal_arg(int argc, char **argv, const char *usage, int access) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s\n", usage);
        exit(2);
    }
    // O_NONBLOCK stays set on the returned fd, so a read without data fails with EAGAIN instead of
    // waiting.
    int fd = open(argv[1], access | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: open %s: %s\n", tv_program, argv[1], strerror(errno));
        exit(1);
    }
    return fd;
}
