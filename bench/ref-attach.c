// ref-attach MODEL DEVICE: the floor for trelvin's attach, used only by the
// benchmarks and never installed.
//
// Makes just the system calls an attach needs and nothing else: open the
// line, read and set its terminal settings (raw, 8 data bits, 2 stop bits,
// 19200 bps), switch it to the serial-input discipline, set the device type
// 0x31 | MODEL << 8, hold it in one read until the kernel ends the
// attachment, then give the line back to the terminal discipline and close
// it. No mode table, no messages, no link publisher, no signal handling: the
// benchmarks compare trelvin's attach time and memory against this.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serio.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    const unsigned long model = strtoul(argv[1], NULL, 10);
    const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return 1;
    }
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        return 1;
    }
    settings.c_iflag = IGNBRK | IGNPAR;
    settings.c_oflag = 0;
    settings.c_cflag = CS8 | CSTOPB | CREAD | HUPCL | CLOCAL;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B19200);
    cfsetospeed(&settings, B19200);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        return 1;
    }
    int discipline = N_MOUSE;
    if (ioctl(fd, TIOCSETD, &discipline) != 0) {
        return 1;
    }
    unsigned long type = 0x31 | (model << 8);
    if (ioctl(fd, SPIOCSTYPE, &type) != 0) {
        return 1;
    }
    (void)read(fd, NULL, 0);
    discipline = N_TTY;
    (void)ioctl(fd, TIOCSETD, &discipline);
    (void)close(fd);
    return 0;
}
