# shellcheck shell=bash
# The userland test machine: Debian 12 with systemd on an ext4 disk, booted
# from the same stock kernel as the initramfs machine (scripts/vm-lib.sh,
# sourced first). Its disk persists across the machine's reboots within one
# run, so that a suite can install, enable and reboot as on a real panel.
#
# The userland is a tarball made by mmdebstrap once and cached in
# $VM_CACHE/vm/$VM_ARCH/, named after a hash of mmdebstrap's options; each
# run unpacks it into a staging directory, adds the machine's settings and
# the caller's files, and writes a fresh disk image from it with mke2fs -d
# (no loop mounts, so no mount rights needed beyond what unpacking as root
# takes). A small busybox initramfs loads the disk's and ext4's modules,
# mounts the disk and switches to its systemd.
#
#   vm_userland_prepare BUILD_DIR [SRC:DST ...]
#       writes BUILD_DIR/disk.img and BUILD_DIR/initrd.cpio and sets
#       VM_QEMU_EXTRA (the disk, a USB serial adapter on an xHCI
#       controller whose far end is the machine's ttyS3, and a virtio GPU
#       with two outputs, for a compositor with a screen per panel); SRC (file or
#       directory) is copied to DST in the machine's file system, a DST
#       under bin/ to /usr/local/bin.
#
# In the machine: /tv/tv-boot.service runs /tv/control.sh at every boot once
# multi-user.target is reached, its output on the console, and powers the
# machine off when it exits 0, reboots it when it exits 3 (after printing
# REBOOT), and prints the status and powers off on anything else. The
# harness's state is kept in /var/lib/tv (TV_STATE), on the disk.
#
# Settings (environment): VM_USERLAND_SUITE (default bookworm),
# VM_USERLAND_SIZE (the disk's size for mke2fs, default 1536M),
# VM_USERLAND_ADAPTER_SERIAL (the USB serial adapter's serial number,
# default TV01), VM_USERLAND_EXTRA (more packages for the userland, comma
# separated; default none).

: "${VM_USERLAND_SUITE:=bookworm}"
: "${VM_USERLAND_SIZE:=1536M}"
# The USB serial adapter's serial number, which a udev rule can name it by.
: "${VM_USERLAND_ADAPTER_SERIAL:=TV01}"

# The modules of the disk and its file system, loaded by the initramfs.
VM_USERLAND_BOOT_MODULES="virtio_pci virtio_blk crc32c_generic ext4"

vm_userland_options() {
    VM_USERLAND_OPTIONS=(--variant=minbase "--include=systemd,systemd-sysv,udev,kmod,libinput-tools,libts-bin,xserver-xorg-core,xserver-xorg-video-dummy,xserver-xorg-input-libinput,xinput,libqt5gui5,weston${VM_USERLAND_EXTRA:+,$VM_USERLAND_EXTRA}" --format=tar
        --architectures="$VM_ARCH" "$VM_USERLAND_SUITE")
}

# vm_userland_tarball: the cached userland's path, built when missing.
vm_userland_tarball() {
    local key tarball tmp
    vm_userland_options
    key=$(printf '%s\n' "${VM_USERLAND_OPTIONS[@]}" | sha256sum | cut -c1-16)
    tarball=$VM_CACHE/vm/$VM_ARCH/userland-$VM_USERLAND_SUITE-$key.tar
    if [ ! -s "$tarball" ]; then
        mkdir -p "${tarball%/*}" || return 1
        tmp=$tarball.tmp.$$
        vm_log "building the userland with mmdebstrap ${VM_USERLAND_OPTIONS[*]}"
        if ! mmdebstrap --quiet "${VM_USERLAND_OPTIONS[@]}" "$tmp" >&2; then
            vm_log "mmdebstrap failed"
            rm -f "$tmp"
            return 1
        fi
        mv -f "$tmp" "$tarball" || { rm -f "$tmp"; return 1; }
    fi
    echo "$tarball"
}

# vm_userland_load_order DEPFILE MODULE...: the modules' files (relative to
# the modules' tree) in an order that insmod can load them, dependencies
# first, each once.
vm_userland_load_order() {
    local dep=$1
    shift
    local m
    for m in "$@"; do
        # modules.dep lists a module's dependencies so that loading them
        # from the last to the first works.
        awk -v m="/$m.ko" 'index($1, m ":") == length($1) - length(m) {
            sub(/:$/, "", $1); for (i = NF; i > 1; i--) print $i; print $1 }' "$dep"
    done | awk '!seen[$0]++'
}

# vm_userland_kernel_files NAME WHAT PATH...: the cache directory with
# PATHs from the machine's kernel package, in a directory of its own
# beside the kernel's (KERNEL-NAME), whose kept paths stay as they are;
# WHAT names them in the message when the kernel is not from the cache.
vm_userland_kernel_files() {
    local kdir=${VM_KERNEL%/boot/*} name=$1 what=$2 base version
    shift 2
    base=${kdir##*/}
    # The directory's name spells an epoch's colon as %3a.
    version=${base#*_}
    version=${version//%3a/:}
    case $base in
        linux-image-*_*) ;;
        *) vm_log "the kernel $VM_KERNEL is not from the cache: no $what for it"; return 1 ;;
    esac
    VM_FETCH_DIR=$kdir-$name vm_fetch "${base%%_*}" "$version" "$@"
}

# vm_userland_video_module: the kernel's virtual frame buffer (vfb), which
# the live cases load for a program on a frame buffer.
vm_userland_video_module() {
    vm_userland_kernel_files vfb "vfb module" 'lib/modules/*/kernel/drivers/video/fbdev/vfb.ko'
}

# vm_userland_display_modules: the kernel's DRM core and the virtio GPU's
# driver, for a compositor on the machine's virtio-gpu display.
vm_userland_display_modules() {
    local d='lib/modules/*/kernel/drivers/gpu/drm'
    vm_userland_kernel_files drm "DRM modules" "$d/drm.ko" "$d/drm_kms_helper.ko" \
        "$d/drm_shmem_helper.ko" "$d/virtio/virtio-gpu.ko"
}

vm_userland_stage_modules() {
    local stage=$1 src video
    src=$(cd "$VM_MODDIR/../../.." && pwd) || return 1
    mkdir -p "$stage/usr/lib/modules" || return 1
    cp -R "$src" "$stage/usr/lib/modules/$VM_KVER" || return 1
    video=$(vm_userland_video_module) || return 1
    cp -R "$video/lib/modules/$VM_KVER/kernel/drivers/video" "$stage/usr/lib/modules/$VM_KVER/kernel/drivers/" || return 1
    video=$(vm_userland_display_modules) || return 1
    cp -R "$video/lib/modules/$VM_KVER/kernel/drivers/gpu" "$stage/usr/lib/modules/$VM_KVER/kernel/drivers/" || return 1
    # No touchscreen drivers: the controller's event node is a stand-in's,
    # as in the initramfs machine, and never also a driver's that udev
    # loads for the attached port (which node the link takes would then
    # depend on which appeared first).
    rm -rf "$stage/usr/lib/modules/$VM_KVER/kernel/drivers/input/touchscreen"
    depmod -b "$stage" "$VM_KVER" || { vm_log "depmod failed for the machine's modules"; return 1; }
}

# The machine's settings on the unpacked userland STAGE.
vm_userland_settle() {
    local stage=$1 here=$VM_LIB_DIR
    # A fixed identity: a missing one makes systemd-firstboot ask for it on
    # the console.
    echo 7e1c2a56b8d94f0e9a3b5c7d1e2f4a60 >"$stage/etc/machine-id"
    ln -sfn /dev/null "$stage/etc/systemd/system/systemd-firstboot.service"
    # The console is the harness's: no login prompt on it.
    ln -sfn /dev/null "$stage/etc/systemd/system/serial-getty@ttyS0.service"
    ln -sfn /dev/null "$stage/etc/systemd/system/getty@tty1.service"
    # mmdebstrap's dpkg setting leaves out documentation, which the package
    # under test must install whole.
    rm -f "$stage/etc/dpkg/dpkg.cfg.d/99mmdebstrap"
    echo trelvin-test >"$stage/etc/hostname"
    echo '/dev/vda / ext4 rw,errors=remount-ro 0 0' >"$stage/etc/fstab"
    mkdir -p "$stage/tv" "$stage/var/lib/tv" "$stage/usr/local/bin" || return 1
    cp "$here/vm-userland-boot.service" "$stage/etc/systemd/system/tv-boot.service" || return 1
    ln -sfn ../tv-boot.service "$stage/etc/systemd/system/multi-user.target.wants/tv-boot.service" || return 1
    # busybox's applets that the userland lacks (usleep, for one), for the
    # harness's shell code.
    cp "$VM_BUSYBOX" "$stage/usr/local/bin/busybox" || return 1
    local applet name
    while read -r applet; do
        name=${applet##*/}
        [ -e "$stage/usr/bin/$name" ] || [ -e "$stage/usr/sbin/$name" ] || [ -e "$stage/usr/local/bin/$name" ] ||
            ln -s busybox "$stage/usr/local/bin/$name" || return 1
    done < <("$VM_BUSYBOX" --list-full)
}

# vm_userland_initramfs OUT WORK STAGE: the initramfs, with the boot modules
# from the userland STAGE.
vm_userland_initramfs() {
    local out=$1 work=$2 moddir=$3/usr/lib/modules/$VM_KVER m
    local files=("$VM_LIB_DIR/vm-userland-init.sh:init")
    mkdir -p "$work" || return 1
    : >"$work/vm-modules"
    local order
    # shellcheck disable=SC2086 # a list of names
    order=$(vm_userland_load_order "$moddir/modules.dep" $VM_USERLAND_BOOT_MODULES) || return 1
    for m in $order; do
        files+=("$moddir/$m:lib/modules/${m##*/}")
        echo "${m##*/}" >>"$work/vm-modules"
    done
    files+=("$work/vm-modules:etc/vm-modules")
    # vm_build_initramfs makes busybox's tree; its /init and module list
    # are replaced by this machine's own (the later files win). No input
    # modules here: udev loads them in the userland.
    VM_MODULES="" vm_build_initramfs "$out" "${files[@]}"
}

vm_userland_prepare() {
    local dir=$1 tarball stage item src dst
    shift
    [ "$(id -u)" -eq 0 ] || { vm_log "the userland machine's disk is made as root (its files' owners)"; return 1; }
    "$VM_LIB_DIR/install-deps" live >&2 || return 1
    vm_find_kernel || return 1
    tarball=$(vm_userland_tarball) || return 1
    mkdir -p "$dir" || return 1
    stage=$dir/userland
    rm -rf "$stage"
    mkdir -p "$stage" || return 1
    tar -C "$stage" --numeric-owner -xpf "$tarball" || { vm_log "unpacking $tarball failed"; return 1; }
    vm_userland_settle "$stage" || { vm_log "settling the userland failed"; return 1; }
    vm_userland_stage_modules "$stage" || return 1
    for item in "$@"; do
        src=${item%%:*}
        dst=${item#*:}
        # Programs for the initramfs's /bin (the harness's helpers) go to
        # /usr/local/bin here, beside the system's own, never over them.
        case $dst in
            bin/* | /bin/*) dst=usr/local/bin/${dst#*bin/} ;;
        esac
        mkdir -p "$stage/$(dirname "$dst")" || return 1
        if [ -d "$src" ]; then
            mkdir -p "$stage/$dst" && cp -RL "$src/." "$stage/$dst/" || return 1
        else
            cp -L "$src" "$stage/$dst" || return 1
        fi
    done
    vm_userland_initramfs "$dir/initrd.cpio" "$dir/initrd" "$stage" || { vm_log "building the initramfs failed"; return 1; }
    rm -f "$dir/disk.img"
    # mke2fs in Debian 12 (1.47.0) takes a directory for -d, not a tarball.
    mke2fs -q -F -t ext4 -L trelvin-test -d "$stage" "$dir/disk.img" "$VM_USERLAND_SIZE" >&2 ||
        { vm_log "mke2fs failed"; return 1; }
    rm -rf "$stage"
    # The USB serial adapter's far end is the machine's ttyS3; the adapter
    # is attached only while its character device is connected, which a
    # stream socket between the two ends is (a datagram one never is).
    local sock=$dir/usb-serial.sock
    rm -f "$sock"
    # shellcheck disable=SC2034,SC2054 # for vm_boot; QEMU's options have commas
    VM_QEMU_EXTRA=(-drive "file=$dir/disk.img,format=raw,if=virtio,cache=unsafe"
        -device qemu-xhci,id=xhci
        -chardev "socket,id=usbline,path=$sock,server=on,wait=off" -device "usb-serial,chardev=usbline,bus=xhci.0,serial=$VM_USERLAND_ADAPTER_SERIAL"
        -chardev "socket,id=usbpeer,path=$sock,reconnect=1" -device isa-serial,chardev=usbpeer
        -device virtio-gpu-pci,max_outputs=2)
}
