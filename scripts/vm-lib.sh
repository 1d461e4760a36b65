# shellcheck shell=bash
# Shared pieces for booting trelvin's emulated test machine: a stock Debian
# kernel under QEMU (software emulation only), an initramfs with busybox, the
# input modules and whatever files the caller adds, and a null-modem cable
# between the machine's second and third serial ports (ttyS1 <-> ttyS2).
#
# Source this file from bash, then:
#   vm_require_packages               install what is missing (needs root then)
#   vm_find_kernel                    sets VM_KERNEL, VM_KVER, VM_MODDIR
#   vm_build_initramfs OUT MAIN [SRC:DST ...]
#                                     MAIN becomes /etc/vm-main, run by the
#                                     machine's /init after mounting /proc,
#                                     /sys, /dev (devtmpfs), /tmp and loading
#                                     the modules; SRC (file or directory) is
#                                     copied to DST inside the machine
#   vm_boot INITRAMFS SECONDS         boot it; the console (ttyS0) goes to
#                                     standard output; returns QEMU's status,
#                                     or 124 when SECONDS ran out
#
# Settings (environment): VM_KERNEL, VM_MEMORY (MiB, default 256),
# VM_SMP (processors, default QEMU's one), VM_APPEND (added to the kernel
# command line), VM_QEMU (default
# qemu-system-x86_64), VM_MODULES (paths under drivers/input without the
# .ko suffix, loaded in this order).

VM_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VM_PACKAGES=(qemu-system-x86 linux-image-amd64 busybox-static cpio)
: "${VM_MODULES:=serio/serport serio/serio_raw evdev misc/uinput}"
: "${VM_MEMORY:=256}"
: "${VM_QEMU:=qemu-system-x86_64}"

vm_log() { echo "vm: $*" >&2; }

vm_require_packages() {
    local missing=() p
    for p in "${VM_PACKAGES[@]}"; do
        if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        vm_log "missing packages ${missing[*]}, and installing them needs root"
        return 1
    fi
    vm_log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# The newest installed kernel image that has the serial-input module.
vm_find_kernel() {
    if [ -n "${VM_KERNEL:-}" ]; then
        VM_KVER=${VM_KVER:-$(basename "$VM_KERNEL" | sed 's/^vmlinuz-//')}
    else
        local k v
        VM_KERNEL=
        for k in $(ls /boot/vmlinuz-* 2>/dev/null | sort -V); do
            v=${k#/boot/vmlinuz-}
            if compgen -G "/lib/modules/$v/kernel/drivers/input/serio/serport.ko*" >/dev/null; then
                VM_KERNEL=$k
                VM_KVER=$v
            fi
        done
    fi
    VM_MODDIR=/lib/modules/$VM_KVER/kernel/drivers/input
    if [ -z "$VM_KERNEL" ] || [ ! -r "$VM_KERNEL" ] || [ ! -d "$VM_MODDIR" ]; then
        vm_log "no usable kernel image with modules under /lib/modules (linux-image-amd64)"
        return 1
    fi
}

# Copies module NAME (e.g. serio/serport) to DEST/NAME's base name .ko,
# decompressing it when the image ships it compressed.
vm_copy_module() {
    local name=$1 dest=$2 base src
    base=$(basename "$name")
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
    local out=$1 main=$2
    shift 2
    [ -n "${VM_KVER:-}" ] || vm_find_kernel || return 1
    local stage busybox
    stage=$(mktemp -d "${TMPDIR:-/tmp}/vm-initramfs.XXXXXX") || return 1
    busybox=$(command -v busybox)
    if [ -z "$busybox" ] || ! "$busybox" --list-full >/dev/null 2>&1; then
        vm_log "busybox (busybox-static) not found"
        rm -rf "$stage"
        return 1
    fi
    # MAIN may be relative to the caller's directory; the staging below
    # runs in the stage.
    case $main in
        /*) ;;
        *) main=$PWD/$main ;;
    esac
    # Every step is checked by hand: callers run this function where a
    # failure is tested (vm_build_initramfs ... || ...), and there bash
    # ignores set -e, also in this subshell.
    (
        cd "$stage" || exit 1
        mkdir -p bin sbin usr/bin usr/sbin proc sys dev tmp etc root lib/modules || exit 1
        cp "$busybox" bin/busybox || exit 1
        "$busybox" --list-full | while read -r applet; do
            [ -e "$applet" ] || ln -s /bin/busybox "$applet" || exit 1
        done || exit 1
        : >etc/vm-modules || exit 1
        for m in $VM_MODULES; do
            vm_copy_module "$m" lib/modules >>etc/vm-modules || exit 1
        done
        cp "$VM_LIB_DIR/vm-init.sh" init || exit 1
        cp "$main" etc/vm-main || exit 1
        chmod 755 init etc/vm-main || exit 1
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
        # Hardware acceleration is never used: plain software emulation only.
        timeout -k 10 "$seconds" "$VM_QEMU" -accel tcg -m "$VM_MEMORY" ${VM_SMP:+-smp "$VM_SMP"} -nographic -no-reboot \
            -nic none \
            -kernel "$VM_KERNEL" -initrd "$initramfs" \
            -append "console=ttyS0 panic=-1 quiet ${VM_APPEND:-}" \
            -serial mon:stdio \
            -serial "udp:127.0.0.1:$VM_PORT_B@127.0.0.1:$VM_PORT_A" \
            -serial "udp:127.0.0.1:$VM_PORT_A@127.0.0.1:$VM_PORT_B" \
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
