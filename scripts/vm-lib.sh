# shellcheck shell=bash
# Shared pieces for booting trelvin's emulated test machine: a stock Debian
# kernel under QEMU (software emulation only), an initramfs with busybox, the
# input modules and whatever files the caller adds, and a null-modem cable
# between the machine's second and third serial ports (ttyS1 <-> ttyS2).
#
# The machine's kernel and busybox are never installed into the host: their
# Debian packages are fetched with apt-get download and unpacked with
# dpkg-deb -x into a cache of the project's own, one directory per package
# and version (VM_CACHE, default build/cache in the source tree). Only the
# tools that run on the host (QEMU, cpio) are installed, by
# scripts/install-deps vm-ARCH.
#
# Source this file from bash, then:
#   vm_require_packages               install the host's missing tools (needs
#                                     root then)
#   vm_helper_files DIR               every program in DIR (the machine's C
#                                     helpers, built by CMake) as SRC:DST
#                                     for vm_build_initramfs, into
#                                     VM_HELPER_FILES
#   vm_find_kernel                    fetch what is missing into the cache;
#                                     sets VM_KERNEL, VM_KVER, VM_MODDIR,
#                                     VM_BUSYBOX
#   vm_build_initramfs OUT [SRC:DST ...]
#                                     the machine's /init (tests/vm/init.sh)
#                                     mounts /proc, /sys, /dev (devtmpfs),
#                                     /tmp, loads the modules and runs
#                                     /tv/control.sh, the harness's control
#                                     script; SRC (file or directory) is
#                                     copied to DST inside the machine
#   vm_boot INITRAMFS SECONDS         boot it; the console (VM_CONSOLE) goes
#                                     to standard output; returns QEMU's
#                                     status, or 124 when SECONDS ran out;
#                                     the array VM_QEMU_EXTRA (empty unless
#                                     set) adds QEMU options (a disk, say)
#
# Settings (environment): VM_ARCH (the machine's architecture as Debian
# names it: amd64, the default, arm64 or armhf), VM_CACHE, VM_MEMORY (MiB,
# default 256), VM_SMP (processors, default QEMU's one), VM_APPEND (added to
# the kernel command line), VM_QEMU (default the architecture's QEMU),
# VM_CPU (QEMU's -cpu; default the architecture's choice),
# VM_MODULES (paths under drivers/input without the .ko suffix, loaded in
# this order; those that the kernel's modules.builtin lists are skipped),
# VM_KERNEL with VM_MODDIR and VM_BUSYBOX (a kernel image, its drivers/input
# module directory and a static busybox of your own, in place of the cache;
# VM_BUILTIN names its modules.builtin when that is not in the modules'
# tree).

VM_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=apt-arch.sh
. "$VM_LIB_DIR/apt-arch.sh"
: "${VM_ARCH:=amd64}"
: "${VM_CACHE:=$(dirname "$VM_LIB_DIR")/build/cache}"
: "${VM_MEMORY:=256}"
VM_QEMU_EXTRA=()

vm_log() { echo "vm: $*" >&2; }

# What differs between the machine's architectures: QEMU's program and
# machine, the console, the input modules, and the
# Debian packages (meta package of the kernel, busybox) to fetch for the
# machine. On both, the machine's ttyS1 and ttyS2 are the cable.
#   arm64: the virt board's own serial port (ttyAMA0) is the console; the
#   8250 ports come from PCI cards, a first one that goes nowhere keeping
#   ttyS1 and ttyS2 as on amd64. Its kernel has the serial-input discipline
#   built in and no serio_raw; gpio_keys gives the board's power button an
#   event node, which takes event0 as the keyboard's does on amd64.
#   armhf: the same board, console, ports and modules with a 32-bit
#   processor, and Debian's kernel for 32-bit processors with the large
#   physical address extension, as the cortex-a15 has (armmp-lpae).
case $VM_ARCH in
    amd64)
        : "${VM_QEMU:=qemu-system-x86_64}"
        VM_MACHINE=()
        VM_CONSOLE=ttyS0
        : "${VM_MODULES:=serio/serport serio/serio_raw evdev misc/uinput}"
        # RDRAND lets the kernel seed its random number generator during
        # the boot, before the other processor runs. Seeded later, from
        # gathered entropy, it flips a static key (patches kernel text)
        # while both emulated processors run, and a processor in
        # getrandom then can hang on the patched instruction for good.
        : "${VM_CPU:=qemu64,+rdrand}"
        VM_KERNEL_META=linux-image-amd64
        VM_BUSYBOX_PACKAGE="busybox-static"
        ;;
    arm64)
        : "${VM_QEMU:=qemu-system-aarch64}"
        VM_MACHINE=(-M virt)
        : "${VM_CPU:=cortex-a57}"
        VM_CONSOLE=ttyAMA0
        : "${VM_MODULES:=serio/serport evdev misc/uinput keyboard/gpio_keys}"
        VM_KERNEL_META=linux-image-arm64
        VM_BUSYBOX_PACKAGE="busybox-static"
        ;;
    armhf)
        : "${VM_QEMU:=qemu-system-arm}"
        VM_MACHINE=(-M virt)
        : "${VM_CPU:=cortex-a15}"
        VM_CONSOLE=ttyAMA0
        : "${VM_MODULES:=serio/serport evdev misc/uinput keyboard/gpio_keys}"
        VM_KERNEL_META=linux-image-armmp-lpae
        VM_BUSYBOX_PACKAGE="busybox-static"
        ;;
    *)
        vm_log "VM_ARCH=$VM_ARCH: no such machine (amd64, arm64 and armhf are)"
        VM_KERNEL_META=
        ;;
esac
VM_HOST_ARCH=$(dpkg --print-architecture 2>/dev/null || echo amd64)

# vm_apt PROGRAM ARG...: apt-get or apt-cache for the machine's packages:
# the host's own apt for the host's architecture; for another, package
# lists of the cache's own (apt_arch), so that nothing of the host changes;
# scripts/fetch-debs with the same directory uses the same lists.
vm_apt() {
    if [ "$VM_ARCH" = "$VM_HOST_ARCH" ]; then
        "$@"
    else
        apt_arch "$VM_ARCH" "$VM_CACHE/vm/$VM_ARCH/.apt" "$@"
    fi
}

vm_require_packages() {
    [ -n "$VM_KERNEL_META" ] || return 1
    "$VM_LIB_DIR/install-deps" "vm-$VM_ARCH" >&2
}

vm_helper_files() {
    local f
    VM_HELPER_FILES=()
    for f in "$1"/*; do
        [ -f "$f" ] && [ -x "$f" ] && VM_HELPER_FILES+=("$f:bin/${f##*/}")
    done
    [ ${#VM_HELPER_FILES[@]} -gt 0 ]
}

# vm_candidate PACKAGE FIELD: a field of the version apt would pick.
vm_candidate() {
    vm_apt apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n "s/^$2: //p" | head -n 1
}

# Makes apt's package lists usable: updates them (as root, for the host's
# own lists) when they do not know PACKAGE.
vm_apt_lists() {
    [ -n "$(vm_candidate "$1" Version)" ] && return 0
    if [ "$VM_ARCH" = "$VM_HOST_ARCH" ] && [ "$(id -u)" -ne 0 ]; then
        vm_log "apt knows no package $1, and updating its lists needs root"
        return 1
    fi
    vm_log "updating apt's package lists"
    DEBIAN_FRONTEND=noninteractive vm_apt apt-get update >&2 || return 1
    [ -n "$(vm_candidate "$1" Version)" ] || { vm_log "apt knows no package $1"; return 1; }
}

# vm_unpacked PACKAGE VERSION: the cache directory of that version (dpkg's
# spelling of an epoch's colon, as in the names of .deb files).
vm_unpacked() {
    echo "$VM_CACHE/vm/$VM_ARCH/${1%%:*}_${2//:/%3a}"
}

# vm_fetch PACKAGE VERSION KEEP...: unpacks that version of PACKAGE into its
# cache directory (VM_FETCH_DIR, when set, in its place) unless it is there
# already, keeping only the paths KEEP (globs, relative to the package's
# root); prints the directory. Its .complete lists the KEEP globs: a
# directory made with others is fetched again.
vm_fetch() {
    local package=$1 version=$2 dir tmp deb
    shift 2
    dir=${VM_FETCH_DIR:-$(vm_unpacked "$package" "$version")}
    if [ -e "$dir/.complete" ] && [ "$(cat "$dir/.complete")" != "$(printf '%s\n' "$@")" ]; then
        vm_log "${dir##*/} in the cache lacks paths needed now: fetching it again"
        mv -T "$dir" "$dir.stale.$$" 2>/dev/null && rm -rf "$dir.stale.$$"
    fi
    if [ ! -e "$dir/.complete" ]; then
        mkdir -p "$VM_CACHE/vm/$VM_ARCH" || return 1
        tmp=$(mktemp -d "$VM_CACHE/vm/$VM_ARCH/.fetch.XXXXXX") || return 1
        # Run as root, apt downloads as its own user, _apt, into a folder
        # that user owns; the cache may lie where _apt cannot reach (under
        # root's home), so the download goes to a folder of its own under
        # the temporary directory first.
        local download=$tmp
        if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
            if ! download=$(mktemp -d "${TMPDIR:-/tmp}/vm-download.XXXXXX") || ! chown _apt "$download"; then
                rm -rf "$tmp" "$download"
                return 1
            fi
        fi
        vm_log "downloading $package $version into $VM_CACHE"
        if ! (cd "$download" && vm_apt apt-get download "$package=$version" >&2); then
            vm_log "apt-get download $package=$version failed"
            [ "$download" = "$tmp" ] || rm -rf "$download"
            rm -rf "$tmp"
            return 1
        fi
        if [ "$download" != "$tmp" ]; then
            mv "$download"/*.deb "$tmp"/ 2>/dev/null
            rm -rf "$download"
        fi
        deb=("$tmp"/*.deb)
        if [ ! -f "${deb[0]}" ] || ! dpkg-deb -x "${deb[0]}" "$tmp/root"; then
            vm_log "unpacking $package $version failed"
            rm -rf "$tmp"
            return 1
        fi
        (
            cd "$tmp/root" || exit 1
            shopt -s nullglob
            mkdir -p ../keep || exit 1
            local k
            for k in "$@"; do
                for path in $k; do
                    mkdir -p "../keep/$(dirname "$path")" && mv "$path" "../keep/$path" || exit 1
                done
            done
        ) || { vm_log "unpacking $package $version failed"; rm -rf "$tmp"; return 1; }
        printf '%s\n' "$@" >"$tmp/keep/.complete"
        # Another run may have fetched the same version meanwhile: either
        # copy is whole, so the first one in place stays.
        mv -T "$tmp/keep" "$dir" 2>/dev/null || [ -e "$dir/.complete" ] ||
            { vm_log "cannot place $dir"; rm -rf "$tmp"; return 1; }
        rm -rf "$tmp"
    fi
    echo "$dir"
}

# vm_package_dir PACKAGE NAME_GLOB KEEP...: the cache directory of the
# version of PACKAGE that apt would pick, fetched when missing; without
# apt's lists or the network, the newest cached directory NAME_GLOB.
vm_package_dir() {
    local package=$1 glob=$2 version="" dir
    shift 2
    [ -n "$package" ] && version=$(vm_candidate "$package" Version)
    if [ -n "$version" ] && dir=$(vm_fetch "$package" "$version" "$@"); then
        echo "$dir"
        return 0
    fi
    # shellcheck disable=SC2012,SC2086 # GLOB is one; ls for sort -V
    dir=$(ls -d "$VM_CACHE/vm/$VM_ARCH"/$glob/.complete 2>/dev/null | sort -V | tail -n 1)
    [ -n "$dir" ] || { vm_log "no ${package:-$glob} package to fetch, and none cached in $VM_CACHE"; return 1; }
    dir=${dir%/.complete}
    vm_log "taking the cached ${dir##*/}"
    echo "$dir"
}

# The machine's kernel (the version that the architecture's kernel meta
# package depends on), its input modules and busybox, from the cache.
vm_find_kernel() {
    if [ -n "${VM_KERNEL:-}" ]; then
        VM_KVER=${VM_KVER:-$(basename "$VM_KERNEL" | sed 's/^vmlinuz-//')}
        if [ -z "${VM_MODDIR:-}" ] || [ -z "${VM_BUSYBOX:-}" ]; then
            vm_log "VM_KERNEL needs VM_MODDIR (its drivers/input modules) and VM_BUSYBOX as well"
            return 1
        fi
    else
        [ -n "$VM_KERNEL_META" ] || return 1
        local image="" kdir bdir
        if vm_apt_lists "$VM_KERNEL_META"; then
            image=$(vm_candidate "$VM_KERNEL_META" Depends | tr ',' '\n' |
                sed -n 's/^ *\(linux-image-[^ ]*\).*/\1/p' | head -n 1)
        fi
        # The input modules for both machines; for the userland machine
        # (scripts/vm-userland.sh) also its disk, ext4, the USB serial
        # adapter and what depmod needs for the modules' index.
        local m='lib/modules/*'
        kdir=$(vm_package_dir "$image" 'linux-image-*' 'boot/vmlinuz-*' "$m/kernel/drivers/input" \
            "$m/modules.builtin" "$m/modules.builtin.modinfo" "$m/modules.order" \
            "$m/kernel/drivers/virtio" "$m/kernel/drivers/block/virtio_blk.ko" \
            "$m/kernel/fs/ext4" "$m/kernel/fs/jbd2" "$m/kernel/fs/mbcache.ko" "$m/kernel/lib/crc16.ko" \
            "$m/kernel/crypto/crc32c_generic.ko" "$m/kernel/drivers/usb/common" "$m/kernel/drivers/usb/core" \
            "$m/kernel/drivers/usb/host/xhci-hcd.ko" "$m/kernel/drivers/usb/host/xhci-pci.ko" \
            "$m/kernel/drivers/usb/serial/usbserial.ko" "$m/kernel/drivers/usb/serial/ftdi_sio.ko") ||
            return 1
        bdir=$(vm_package_dir "$VM_BUSYBOX_PACKAGE" "${VM_BUSYBOX_PACKAGE}_*" bin/busybox) || return 1
        local images=("$kdir"/boot/vmlinuz-*)
        VM_KERNEL=${images[0]}
        VM_KVER=${VM_KERNEL##*/vmlinuz-}
        VM_MODDIR=$kdir/lib/modules/$VM_KVER/kernel/drivers/input
        VM_BUSYBOX=$bdir/bin/busybox
    fi
    if [ -z "$VM_KERNEL" ] || [ ! -r "$VM_KERNEL" ] || [ ! -d "$VM_MODDIR" ] || [ ! -x "$VM_BUSYBOX" ]; then
        vm_log "no usable kernel image, input modules and busybox (kernel '$VM_KERNEL', modules '$VM_MODDIR', busybox '$VM_BUSYBOX')"
        return 1
    fi
}

# Copies module NAME (e.g. serio/serport) to DEST/NAME's base name .ko,
# decompressing it when the image ships it compressed, and prints that
# name; prints nothing for a module that the kernel has built in.
vm_copy_module() {
    local name=$1 dest=$2 base src builtin
    base=$(basename "$name")
    builtin=${VM_BUILTIN:-$VM_MODDIR/../../../modules.builtin}
    if [ -f "$builtin" ] && grep -qxF "kernel/drivers/input/$name.ko" "$builtin"; then
        vm_log "module $name is built into the kernel"
        return 0
    fi
    for src in "$VM_MODDIR/$name.ko" "$VM_MODDIR/$name.ko.xz" "$VM_MODDIR/$name.ko.zst" "$VM_MODDIR/$name.ko.gz"; do
        [ -f "$src" ] || continue
        case $src in
            *.xz) xz -dc "$src" >"$dest/$base.ko" ;;
            *.zst) zstd -qdc "$src" >"$dest/$base.ko" ;;
            *.gz) gzip -dc "$src" >"$dest/$base.ko" ;;
            *) cp "$src" "$dest/$base.ko" ;;
        esac || return 1
        echo "$base.ko"
        return 0
    done
    vm_log "module $name not found under $VM_MODDIR"
    return 1
}

vm_build_initramfs() {
    local out=$1
    shift
    [ -n "${VM_KVER:-}" ] || vm_find_kernel || return 1
    local stage busybox=$VM_BUSYBOX applets=
    # The applets' links are made here where busybox runs on the host, and
    # by the machine's /init (busybox --install) where it is another
    # architecture's.
    if "$busybox" --list-full >/dev/null 2>&1; then
        applets=yes
    elif [ "$VM_ARCH" = "$VM_HOST_ARCH" ]; then
        vm_log "$busybox does not run here"
        return 1
    fi
    stage=$(mktemp -d "${TMPDIR:-/tmp}/vm-initramfs.XXXXXX") || return 1
    # Every step is checked by hand: callers run this function where a
    # failure is tested (vm_build_initramfs ... || ...), and there bash
    # ignores set -e, also in this subshell.
    (
        cd "$stage" || exit 1
        mkdir -p bin sbin usr/bin usr/sbin proc sys dev tmp etc root lib/modules || exit 1
        cp "$busybox" bin/busybox || exit 1
        if [ -n "$applets" ]; then
            "$busybox" --list-full | while read -r applet; do
                [ -e "$applet" ] || ln -s /bin/busybox "$applet" || exit 1
            done || exit 1
        else
            ln -s busybox bin/sh || exit 1
        fi
        : >etc/vm-modules || exit 1
        for m in $VM_MODULES; do
            vm_copy_module "$m" lib/modules >>etc/vm-modules || exit 1
        done
        cp "$VM_LIB_DIR/../tests/vm/init.sh" init || exit 1
        chmod 755 init || exit 1
        {
            echo "root:x:0:0:root:/root:/bin/sh"
            echo "nobody:x:65534:65534:nobody:/:/bin/false"
        } >etc/passwd || exit 1
        {
            echo "root:x:0:"
            echo "nogroup:x:65534:"
        } >etc/group || exit 1
    ) || { vm_log "staging the initramfs failed"; rm -rf "$stage"; return 1; }
    local item src dst
    for item in "$@"; do
        src=${item%%:*}
        dst=${item#*:}
        mkdir -p "$stage/$(dirname "$dst")"
        if [ -d "$src" ]; then
            mkdir -p "$stage/$dst"
            cp -RL "$src/." "$stage/$dst/" || { rm -rf "$stage"; return 1; }
        else
            cp -L "$src" "$stage/$dst" || { rm -rf "$stage"; return 1; }
        fi
    done
    (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) >"$out"
    local rc=$?
    rm -rf "$stage"
    return $rc
}

# vm_serial_options: QEMU's options for the machine's serial ports into
# VM_SERIAL: the console (VM_CONSOLE) on standard output, and the cable
# between ttyS1 and ttyS2 (UDP on the loopback, VM_PORT_A and VM_PORT_B).
vm_serial_options() {
    local a=$VM_PORT_A b=$VM_PORT_B
    case $VM_ARCH in
        arm64 | armhf)
            # shellcheck disable=SC2054 # QEMU's options have commas
            VM_SERIAL=(-serial mon:stdio
                -chardev null,id=vmdummy -device pci-serial,chardev=vmdummy
                -chardev "udp,id=vmline,host=127.0.0.1,port=$b,localaddr=127.0.0.1,localport=$a"
                -device pci-serial,chardev=vmline
                -chardev "udp,id=vmpeer,host=127.0.0.1,port=$a,localaddr=127.0.0.1,localport=$b"
                -device pci-serial,chardev=vmpeer)
            ;;
        *)
            VM_SERIAL=(-serial mon:stdio
                -serial "udp:127.0.0.1:$b@127.0.0.1:$a"
                -serial "udp:127.0.0.1:$a@127.0.0.1:$b")
            ;;
    esac
}

# Two free loopback UDP ports for the cable, different for runs side by side.
vm_pick_ports() {
    local used a tries=0
    local _sl local_address _rest
    used=$(cat /proc/net/udp /proc/net/udp6 2>/dev/null | while read -r _sl local_address _rest; do
        case $local_address in *:*) echo $((16#${local_address##*:})) ;; esac
    done)
    while :; do
        a=$((20000 + (($$ * 7 + RANDOM + tries * 2) % 20000) * 2))
        if ! grep -qx -e "$a" -e "$((a + 1))" <<<"$used"; then
            VM_PORT_A=$a
            VM_PORT_B=$((a + 1))
            return 0
        fi
        tries=$((tries + 1))
        [ $tries -lt 100 ] || return 1
    done
}

vm_boot() {
    local initramfs=$1 seconds=$2 rc err
    [ -n "${VM_KERNEL:-}" ] || vm_find_kernel || return 1
    err=$(mktemp "${TMPDIR:-/tmp}/vm-qemu-err.XXXXXX")
    for _ in 1 2 3; do
        vm_pick_ports || { rm -f "$err"; return 1; }
        vm_serial_options
        # Hardware acceleration is never used: plain software emulation only.
        timeout -k 10 "$seconds" "$VM_QEMU" "${VM_MACHINE[@]}" -accel tcg ${VM_CPU:+-cpu "$VM_CPU"} -m "$VM_MEMORY" \
            ${VM_SMP:+-smp "$VM_SMP"} -nographic -no-reboot -nic none \
            -kernel "$VM_KERNEL" -initrd "$initramfs" \
            -append "console=$VM_CONSOLE panic=-1 quiet ${VM_APPEND:-}" \
            "${VM_SERIAL[@]}" "${VM_QEMU_EXTRA[@]}" \
            </dev/null 2>"$err"
        rc=$?
        # A port taken between the pick and QEMU's bind: pick again.
        if [ $rc -ne 0 ] && grep -qi -e 'address already in use' -e 'bind' "$err"; then
            vm_log "serial ports $VM_PORT_A/$VM_PORT_B were taken, retrying"
            continue
        fi
        break
    done
    cat "$err" >&2
    rm -f "$err"
    return $rc
}
