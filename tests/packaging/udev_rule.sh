#!/bin/bash
# Runs the example udev rule through udevadm test for a serial port of this
# machine and checks what it sets: the service it asks systemd for, the
# systemd tag, the modem manager's ignore mark and, for the rules that name
# the port anew, the link. Each of the example's rules is tried, made to
# match the port; the file as shipped, every rule commented out, must
# leave every port alone (ttyS1's too); and
# udev must find nothing wrong in any line of the file.
#
# udevadm test runs in a mount namespace of its own (udev_test in lib.sh),
# so that nothing of this machine is touched and no local rule takes part.
#
# Usage: udev_rule.sh RULES_FILE
. "$(dirname "$0")/lib.sh"

rules=$1

need_udev_namespace

# A port to try the rule on: a serial port if there is one, else any tty.
port=$(first_tty /sys/class/tty/ttyS[0-9]* /sys/class/tty/ttyUSB[0-9]* /sys/class/tty/tty[0-9]*) ||
    skip "no tty device in /sys/class/tty"
port=${port##*/}

# udev_test_port RULES_FILE [alone]: udev_test for the port with the
# system's rules and RULES_FILE, or with RULES_FILE alone, so that what is
# seen is the rule's own doing (the system's rules tag every serial port
# for systemd, for one).
udev_test_port() {
    udev_test "$1" 60-trelvin.rules "/sys/class/tty/$port" "${2:-}"
}

# property NAME: the value of NAME in the last test's properties.
property() {
    sed -n "s/^$1=//p" "$scratch/props"
}

# Problems udev reports with a line of the file: "<file>:<line> <message>".
rule_problems() {
    grep '60-trelvin.rules:' "$scratch/log" | grep -v "^$port: "
}

# Every line of the file, the commented-out alternatives too, must parse.
sed 's/^#ACTION/ACTION/' "$rules" >"$scratch/all.rules"
check_eq "every rule is in the file commented out" 3 "$(grep -c '^#ACTION' "$rules")"
check_eq "no rule is active as shipped" "" "$(grep -v '^#' "$rules" | grep -v '^[[:space:]]*$')"
if udev_test_port "$scratch/all.rules"; then
    check_eq "udev finds nothing wrong with any rule" "" "$(rule_problems)"
    check "udev read the file" grep -q 'Reading rules file: /run/udev/rules.d/60-trelvin.rules' "$scratch/log"
else
    cat "$scratch/log" >&2
    fail "udevadm test failed"
fi

# The cases: which rule of the file is made active, how its match is made
# to fit the port, the service it must ask for and the link it must make.
# Each rule is tried alone.
#   name | line of the file | sed expression for its match | service | link
cases=(
    "kernel name|1|s/KERNEL==\"ttyS1\"/KERNEL==\"$port\"/|trelvin@$port.service|"
    "serial number|2|s/ENV{ID_SERIAL_SHORT}==\"[^\"]*\"/KERNEL==\"$port\"/|trelvin@zarvonix0.service|zarvonix0"
    "USB socket|3|s/ENV{ID_PATH}==\"[^\"]*\"/KERNEL==\"$port\"/|trelvin@zarvonix0.service|zarvonix0"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name which match service link <<<"$entry"
    # Only the chosen rule, uncommented and matched to the port.
    grep -E '^#?ACTION' "$rules" | sed -n "${which}p" | sed 's/^#//' | sed "$match" >"$scratch/one.rules"
    if ! grep -q "$port" "$scratch/one.rules"; then
        fail "$name: the rule's match was not found to adapt"
        continue
    fi
    if ! udev_test_port "$scratch/one.rules" alone; then
        cat "$scratch/log" >&2
        fail "$name: udevadm test failed"
        continue
    fi
    check_eq "$name: asks systemd for the service" "$service" "$(property SYSTEMD_WANTS)"
    check "$name: tags the port for systemd" grep -q ':systemd:' <<<"$(property TAGS)"
    check_eq "$name: keeps modem probing off" 1 "$(property ID_MM_DEVICE_IGNORE)"
    if [[ -n $link ]]; then
        check "$name: names the port /dev/$link" grep -qw "/dev/$link" <<<"$(property DEVLINKS)"
    fi
done

# As shipped, copied whole, the file does nothing: not for this port, and
# not for ttyS1, whose rule is only an example.
if udev_test_port "$rules"; then
    check_not "the file as shipped leaves $port alone" grep -q trelvin "$scratch/props"
    check_eq "the file as shipped does not mark $port" "" "$(property ID_MM_DEVICE_IGNORE)"
else
    cat "$scratch/log" >&2
    fail "udevadm test of the file as shipped failed"
fi

finish
