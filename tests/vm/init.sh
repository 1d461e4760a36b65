#!/bin/sh
# shellcheck shell=dash
# /init of the emulated test machine: mount the kernel file systems, load the
# input modules, run the harness's control script on the console and power
# off. If anything here dies, the kernel panics and (panic=-1, -no-reboot)
# QEMU ends.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
# Where the initramfs was made on a host of another architecture, only
# /bin/sh was linked to busybox.
[ -e /bin/mount ] || /bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
exec </dev/console >/dev/console 2>&1
# shellcheck disable=SC2013 # one module file name a line, no blanks
for m in $(cat /etc/vm-modules); do
    insmod "/lib/modules/$m" || echo "vm-init: insmod $m failed"
done
sh /tv/control.sh
echo "vm-init: /tv/control.sh is done (exit status $?; the cases' results are the lines above), powering off"
sync
poweroff -f
