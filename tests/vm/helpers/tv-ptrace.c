// tv-ptrace PID MILLISECONDS: attach to PID as a debugger does (PTRACE_ATTACH,
// which stops it), keep it stopped for MILLISECONDS, then detach and let it
// run on. Exits 0 when both steps worked.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tv-ptrace PID MILLISECONDS\n");
        return 2;
    }
    pid_t pid = (pid_t)strtol(argv[1], NULL, 10);
    long ms = strtol(argv[2], NULL, 10);
    if (ptrace(PTRACE_ATTACH, pid, 0, 0) != 0) {
        fprintf(stderr, "tv-ptrace: attach %d: %s\n", (int)pid, strerror(errno));
        return 1;
    }
    int status = 0;
    // __WALL: the traced task may be a thread of another process's group.
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
        fprintf(stderr, "tv-ptrace: %d did not stop\n", (int)pid);
        return 1;
    }
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    // The stop that the attach caused is not passed on.
    if (ptrace(PTRACE_DETACH, pid, 0, 0) != 0) {
        fprintf(stderr, "tv-ptrace: detach %d: %s\n", (int)pid, strerror(errno));
        return 1;
    }
    return 0;
}
