#!/bin/sh
# shellcheck shell=dash
# /init of the userland machine's initramfs: load the modules of the virtio
# disk and of ext4 (listed in load order in /etc/vm-modules), mount the disk
# and hand the machine to its systemd. If anything here fails, the kernel
# panics and (panic=-1, -no-reboot) QEMU ends.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
# shellcheck disable=SC2013 # one module file name a line, no blanks
for m in $(cat /etc/vm-modules); do
    insmod "/lib/modules/$m" || echo "vm-init: insmod $m failed"
done
# The disk's node comes once the virtio device has been probed.
n=100
while [ ! -b /dev/vda ] && [ $n -gt 0 ]; do
    usleep 100000
    n=$((n - 1))
done
mkdir -p /root
if ! mount -t ext4 -o rw /dev/vda /root; then
    echo "vm-init: cannot mount /dev/vda"
    exit 1
fi
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root /sbin/init
