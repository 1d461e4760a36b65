// tv-crosshair FB: where the crosshair on the framebuffer FB crosses, as
// the test's finger finds it: "X Y WIDTH HEIGHT", X the column and Y the
// line with the most lit pixels of the visible picture, then its size.
// "none WIDTH HEIGHT" when no pixel is lit. Exits 1 when FB cannot be
// read as a framebuffer.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/fb.h>

#include "tvlib.h"

enum { MAX_SIDE = 4096 };

int main(int argc, char **argv) {
    tv_program = "tv-crosshair";
    if (argc != 2) {
        fprintf(stderr, "usage: tv-crosshair FB\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) tv_die(argv[1]);
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) tv_die("not a framebuffer");
    if (var.xres > MAX_SIDE || var.yres > MAX_SIDE || var.bits_per_pixel % 8 != 0 || var.bits_per_pixel == 0)
        tv_fail("a picture of %ux%u at %u bits a pixel", var.xres, var.yres, var.bits_per_pixel);
    const uint8_t *memory = mmap(NULL, fix.smem_len, PROT_READ, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) tv_die("mmap");
    static unsigned columns[MAX_SIDE], lines[MAX_SIDE];
    const unsigned bytes = var.bits_per_pixel / 8;
    const uint8_t *picture = memory + (size_t)var.yoffset * fix.line_length + (size_t)var.xoffset * bytes;
    for (unsigned y = 0; y < var.yres; ++y) {
        for (unsigned x = 0; x < var.xres; ++x) {
            const uint8_t *pixel = picture + (size_t)y * fix.line_length + (size_t)x * bytes;
            int lit = 0;
            for (unsigned b = 0; b < bytes; ++b) lit |= pixel[b];
            if (lit) {
                ++columns[x];
                ++lines[y];
            }
        }
    }
    unsigned bestX = 0, bestY = 0;
    for (unsigned i = 1; i < var.xres; ++i) {
        if (columns[i] > columns[bestX]) bestX = i;
    }
    for (unsigned i = 1; i < var.yres; ++i) {
        if (lines[i] > lines[bestY]) bestY = i;
    }
    if (columns[bestX] == 0) {
        printf("none %u %u\n", var.xres, var.yres);
    } else {
        printf("%u %u %u %u\n", bestX, bestY, var.xres, var.yres);
    }
    return 0;
}
