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
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void write_whole(const char *path, const char *text) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "w");
    if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0 || rename(tmp, path) != 0) {
        fprintf(stderr, "tv-run: writing %s: %s\n", path, strerror(errno));
        exit(2);
    }
}

static volatile sig_atomic_t timed_out = 0;
static void on_alarm(int sig) {
    (void)sig;
    timed_out = 1;
}

int main(int argc, char **argv) {
    const char *status_path = NULL, *pid_path = NULL, *err_path = NULL;
    unsigned seconds = 120;
    int opt;
    while ((opt = getopt(argc, argv, "+s:p:e:t:")) != -1) {
        switch (opt) {
        case 's': status_path = optarg; break;
        case 'p': pid_path = optarg; break;
        case 'e': err_path = optarg; break;
        case 't': seconds = (unsigned)strtoul(optarg, NULL, 10); break;
        default: status_path = NULL; optind = argc; break;
        }
    }
    if (status_path == NULL || pid_path == NULL || optind >= argc) {
        fprintf(stderr, "usage: tv-run -s STATUSFILE -p PIDFILE [-e ERRFILE] [-t SECONDS] -- PROGRAM [ARG...]\n");
        return 2;
    }

    pid_t child = fork();
    if (child < 0) {
        perror("tv-run: fork");
        return 2;
    }
    if (child == 0) {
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
            if (err < 0) _exit(126);
            dup2(err, 2);
            close(err);
        }
        execvp(argv[optind], argv + optind);
        dprintf(2, "tv-run: exec %s: %s\n", argv[optind], strerror(errno));
        _exit(127);
    }

    char text[64];
    snprintf(text, sizeof text, "%d\n", (int)child);
    write_whole(pid_path, text);

    struct sigaction alarm_action;
    memset(&alarm_action, 0, sizeof alarm_action);
    alarm_action.sa_handler = on_alarm;
    sigaction(SIGALRM, &alarm_action, NULL);
    alarm(seconds);

    int status = 0;
    for (;;) {
        pid_t got = waitpid(child, &status, 0);
        if (got == child) break;
        if (got < 0 && errno == EINTR && timed_out) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            write_whole(status_path, "timeout\n");
            return 0;
        }
        if (got < 0 && errno != EINTR) {
            perror("tv-run: waitpid");
            return 2;
        }
    }
    if (WIFEXITED(status)) {
        snprintf(text, sizeof text, "exit %d\n", WEXITSTATUS(status));
    } else {
        snprintf(text, sizeof text, "signal %d\n", WTERMSIG(status));
    }
    write_whole(status_path, text);
    return 0;
}
