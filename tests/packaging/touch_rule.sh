#!/bin/bash
# Runs the package's udev rule for the controller's input device through
# udevadm test: udev must read it and find nothing wrong in any of its
# lines, and it must leave a device that is not an input device alone. (The
# host has no input device to try the match itself on; the live cases of
# the userland machine check the marks on the controller's event node and
# on a node of another vendor.)
#
# udevadm test runs in a mount namespace of its own with empty /dev, /run
# and rules directories (udev_test in lib.sh).
#
# Usage: touch_rule.sh RULES_FILE
. "$(dirname "$0")/lib.sh"

rules=$1

need_udev_namespace
device=$(first_tty /sys/class/tty/ttyS[0-9]* /sys/class/tty/tty[0-9]* /sys/class/tty/ptmx) ||
    skip "no tty device in /sys/class/tty"

if udev_test "$rules" 65-trelvin-touch.rules "$device" alone; then
    check "udev read the file" grep -q 'Reading rules file: /run/udev/rules.d/65-trelvin-touch.rules' "$scratch/log"
    check_eq "udev finds nothing wrong with any line" "" \
        "$(grep '65-trelvin-touch.rules:' "$scratch/log" | grep -v "^${device##*/}: ")"
    check_not "a tty is not marked" grep -Eq '^(ID_ZARVONIX|ID_INPUT_TOUCHSCREEN|SYSTEMD_ALIAS)=' "$scratch/props"
else
    cat "$scratch/log" >&2
    fail "udevadm test failed"
fi

finish
