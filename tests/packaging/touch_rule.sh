#!/bin/bash
# Runs the package's udev rule for the controller's input device through
# udevadm test: udev must read it and find nothing wrong in any of its
# lines, and it must leave a device that is not an input device alone. (The
# host has no input device to try the match itself on; the live cases of
# the userland machine check the marks on the controller's event node and
# on a node of another vendor.)
#
# udevadm test writes to /dev and /run/udev as a real event would; it runs
# in a mount namespace of its own with empty /dev, /run and rules
# directories, as in udev_rule.sh.
#
# Usage: touch_rule.sh RULES_FILE
. "$(dirname "$0")/lib.sh"

rules=$1

command -v udevadm >/dev/null || skip "udevadm is not installed (scripts/install-deps package)"
((EUID == 0)) || skip "needs root for a mount namespace"
unshare -m --propagation private true 2>/dev/null || skip "no mount namespace can be made here"

device=
for candidate in /sys/class/tty/ttyS[0-9]* /sys/class/tty/tty[0-9]* /sys/class/tty/ptmx; do
    if [[ -e $candidate/dev ]]; then
        device=$candidate
        break
    fi
done
[[ -n $device ]] || skip "no tty device in /sys/class/tty"

# The script runs in the namespace and expands there.
# shellcheck disable=SC2016
if unshare -m --propagation private bash -c '
    set -e
    mount -t tmpfs tmpfs /run
    mkdir -p /run/udev/rules.d
    cp "$1" /run/udev/rules.d/65-trelvin-touch.rules
    for dir in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
        if [[ -d $dir ]] && ! mountpoint -q "$dir"; then mount -t tmpfs tmpfs "$dir"; fi
    done
    mount -t tmpfs tmpfs /dev
    exec udevadm test --action=add "$2"
' touch_rule "$rules" "$device" >"$scratch/props" 2>"$scratch/log"; then
    check "udev read the file" grep -q 'Reading rules file: /run/udev/rules.d/65-trelvin-touch.rules' "$scratch/log"
    check_eq "udev finds nothing wrong with any line" "" \
        "$(grep '65-trelvin-touch.rules:' "$scratch/log" | grep -v "^${device##*/}: ")"
    check_not "a tty is not marked" grep -Eq '^(ID_ZARVONIX|ID_INPUT_TOUCHSCREEN|SYSTEMD_ALIAS)=' "$scratch/props"
else
    cat "$scratch/log" >&2
    fail "udevadm test failed"
fi

finish
