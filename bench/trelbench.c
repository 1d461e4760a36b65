// trelbench: the benchmark driver that runs inside the emulated machine.
//
//   trelbench attach  -n RUNS PROGRAM...
//   trelbench latency -n RUNS [-s SEED] [-k OTHERS | -r 1] PROGRAM...
//   trelbench idle    -w WINDOWS -t SECONDS [-c CYCLES | -l 1] PROGRAM...
//   trelbench probe   -n RUNS
//   trelbench sweep   -n RUNS
//
// PROGRAM is "LABEL=PATH,ARG,ARG..." (a leading '+' marks a program that
// runs the link publisher, i.e. trelvin). Every program attaches the line
// /dev/ttyS1; the runs of several programs are interleaved, one of each in
// turn, so that a drift of the machine hits all of them alike.
//
// Output, one line each, on standard output:
//   S METRIC LABEL VALUE   a sample
//   I TEXT                 information
//   E TEXT                 something could not be measured
// The samples are kept in memory and printed after each phase, so that no
// console output runs while a sample is being taken. Exit status 0 when no
// E line was printed.
//
// Each benchmark is a file of its own with one entry point, named in the
// table below; trelbench.h is what they share.
//
// Timing: CLOCK_MONOTONIC. The threads of trelbench that take time stamps
// run under SCHED_FIFO, so that the event they wait for wakes them at once
// instead of after whatever else is runnable on the machine's single CPU;
// the programs measured run under the normal policy.

#define _GNU_SOURCE
#include "trelbench.h"

static const struct benchmark {
    const char *name;
    int (*run)(int argc, char **argv);
} benchmarks[] = {
    {"attach", bench_attach},
    {"latency", bench_latency},
    {"idle", bench_idle},
    {"probe", bench_probe},
    {"sweep", bench_sweep},
};
enum { BENCHMARKS = sizeof benchmarks / sizeof benchmarks[0] };

static void usage(void) {
    fprintf(stderr, "usage: trelbench ");
    for (int i = 0; i < BENCHMARKS; ++i) {
        fprintf(stderr, "%s%s", i > 0 ? "|" : "", benchmarks[i].name);
    }
    fprintf(stderr, " OPTIONS [PROGRAM...]\n");
}

int main(int argc, char **argv) {
    tv_program = "trelbench";
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    if (argc < 2) {
        usage();
        return 2;
    }
    const struct benchmark *chosen = NULL;
    for (int i = 0; i < BENCHMARKS; ++i) {
        if (strcmp(argv[1], benchmarks[i].name) == 0) chosen = &benchmarks[i];
    }
    if (chosen == NULL) {
        fprintf(stderr, "trelbench: unknown benchmark %s\n", argv[1]);
        return 2;
    }
    g_exec_stamp = mmap(NULL, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (g_exec_stamp == MAP_FAILED) {
        perror("trelbench: mmap");
        return 2;
    }
    int rc = chosen->run(argc - 1, argv + 1);
    flush_samples();
    if (rc == 0 && g_errors > 0) {
        rc = 1;
    }
    return rc;
}
