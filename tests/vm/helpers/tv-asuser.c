// tv-asuser UID GID PROGRAM [ARG...]: run PROGRAM without privileges.
// Drops the supplementary groups, the group and the user (real, effective
// and saved), checks that root cannot be regained and then execs PROGRAM.
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: tv-asuser UID GID PROGRAM [ARG...]\n");
        return 127;
    }
    uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
    gid_t gid = (gid_t)strtoul(argv[2], NULL, 10);
    if (uid == 0 || gid == 0) {
        fprintf(stderr, "tv-asuser: refusing to run as root\n");
        return 127;
    }
    if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        fprintf(stderr, "tv-asuser: dropping privileges: %s\n", strerror(errno));
        return 127;
    }
    if (setuid(0) == 0 || geteuid() != uid || getegid() != gid) {
        fprintf(stderr, "tv-asuser: privileges were not dropped\n");
        return 127;
    }
    execvp(argv[3], argv + 3);
    fprintf(stderr, "tv-asuser: exec %s: %s\n", argv[3], strerror(errno));
    return 127;
}
