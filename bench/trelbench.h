// What the benchmarks of trelbench share: the figures they print, the
// programs they run and how those ended, the line, the port's uevents, the
// link, and what /proc and sysfs tell about a run. Each benchmark is one
// file (attach.c, latency.c, idle.c, probe.c, sweep.c) with one entry point, listed
// in trelbench.c's table.
#ifndef TRELBENCH_H
#define TRELBENCH_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>
#include <linux/netlink.h>

#include "tvlib.h"

#define LINE "/dev/ttyS1"
#define INPUT_DIR "/dev/input"
#define SYSFS_INPUT "/sys/class/input"
#define LINK_NAME "Zarvonix"
#define LINK INPUT_DIR "/" LINK_NAME
#define PORT_MODALIAS "MODALIAS=serio:ty02pr31"

#define WAIT_PORT_MS 10000.0
#define WAIT_LINK_MS 5000.0
#define WAIT_EXIT_MS 10000.0

struct program {
    char label[32];
    char *argv[12];
    int publisher;  // runs the link publisher (trelvin), not the reference
};

struct thread_stats {
    long voluntary;    // context switches: the thread slept
    long involuntary;  // context switches: the thread was preempted
    long long cpu_ns;  // time on the CPU
};

// E lines so far: trelbench fails when there was one.
extern int g_errors;
// Time stamp the child takes just before its execve, shared with us.
extern volatile double *g_exec_stamp;

void error(const char *format, ...);
void info(const char *format, ...);
void sleep_ms(double ms);
void sample(const char *metric, const char *label, double value);
void flush_samples(void);
void set_policy(int policy, int priority);
int parse_program(char *text, struct program *p);
int parse_command(int argc, char **argv, const char *letters, long *values, struct program *programs, int max);
pid_t spawn(const struct program *p);
void show_child_stderr(void);
int wait_exit(pid_t pid, double timeout_ms);
int hang_up_line(void);
int end_run(const struct program *p, pid_t pid);
int open_uevents(void);
void drain(int fd);
void drain_read(int fd);
int wait_port_add2(int s, double timeout_ms, double *when, int other, double *other_when);
int wait_port_add(int s, double timeout_ms, double *when);
pid_t start_attached(const struct program *p, int uevents, double *attach_ms);
void remove_stale_link(void);
long status_field(const char *path, const char *key);
int read_thread_stats(pid_t pid, pid_t tid, struct thread_stats *s);
pid_t publisher_tid(pid_t pid);
int open_sweep_counter(char *node, size_t size);
long count_opens(int fd, const char *except);
int count_nodes(void);
void show_rss_by_mapping(pid_t pid, const char *label);
int uinput_create(unsigned vendor, unsigned product, const char *name, char *node, size_t size);

int bench_attach(int argc, char **argv);
int bench_latency(int argc, char **argv);
int bench_idle(int argc, char **argv);
int bench_probe(int argc, char **argv);
int bench_sweep(int argc, char **argv);

// The program's full sweep over the nodes PREFIXn with sysfs at SYSFS
// (sweep-run.cpp): the node it linked at LINK, -1 for none.
int trelvin_full_sweep(const char *prefix, const char *sysfs, const char *link);

#endif
