// tv-run: run a program in the background of a test and record how it ended.
//
//   tv-run -s STATUSFILE -p PIDFILE [-e ERRFILE] [-t SECONDS] -- PROGRAM [ARG...]
//
// The program starts with default signal dispositions and an empty signal
// mask (a shell's background job would inherit SIGINT ignored), standard
// input from /dev/null and standard error into ERRFILE. Its process id is
// written to PIDFILE. When it is gone - all of its threads, since waitpid
// reports a process only then - STATUSFILE gets one line: "exit N",
// "signal N", or "timeout" if it was still running after SECONDS (default
// 120) and had to be killed. Both files are written whole, through a rename.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tvlib.h"

int main(int argc, char **argv) {
    tv_program = "tv-run";
    const char *status_path = NULL, *pid_path = NULL, *err_path = NULL;
    unsigned seconds = 120;
    int opt;
    while ((opt = getopt(argc, argv, "+s:p:e:t:")) != -1) {
        switch (opt) {
        case 's': status_path = optarg; break;
        case 'p': pid_path = optarg; break;
        case 'e': err_path = optarg; break;
        case 't': seconds = (unsigned)tv_parse_count(optarg); break;
        default: status_path = NULL; optind = argc; break;
        }
    }
    if (status_path == NULL || pid_path == NULL || optind >= argc) {
        fprintf(stderr, "usage: tv-run -s STATUSFILE -p PIDFILE [-e ERRFILE] [-t SECONDS] -- PROGRAM [ARG...]\n");
        return 2;
    }

    pid_t child = fork();
    if (child < 0) tv_die("fork");
    if (child == 0) {
        tv_child_reset(err_path);
        execvp(argv[optind], argv + optind);
        dprintf(2, "tv-run: exec %s: %s\n", argv[optind], strerror(errno));
        _exit(127);
    }

    char text[64];
    snprintf(text, sizeof text, "%d\n", (int)child);
    tv_write_whole(pid_path, text);

    int status = 0;
    if (tv_wait_child(child, seconds, &status) != 0) {
        tv_write_whole(status_path, "timeout\n");
        return 0;
    }
    tv_status_text(status, text, sizeof text);
    tv_write_whole(status_path, text);
    return 0;
}
