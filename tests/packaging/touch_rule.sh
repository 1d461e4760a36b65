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
# What the rule marks is read from its lines as well, before that: the line
# that marks the controller's device matches the vendor the kernel's driver
# gives it (0031, by ATTRS, so that its event node below the input device
# matches too), and the event nodes so marked get the device unit's alias
# /dev/input/Zarvonix with the systemd tag, and ask for the node's own
# instance of zarvonix-node@.target (a template name with an empty
# instance, which systemd fills with the node's sysfs path).
#
# Usage: touch_rule.sh RULES_FILE
. "$(dirname "$0")/lib.sh"

rules=$1

# Every key of every rule line as "LINE<TAB>KEY<TAB>OPERATOR<TAB>VALUE".
rule_keys() {
    local n=0 line
    while IFS= read -r line; do
        n=$((n + 1))
        [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
        grep -oE '[A-Za-z_]+(\{[^}]*\})?(==|!=|\+=|-=|:=|=)"[^"]*"' <<<"$line" |
            sed -E "s/^([A-Za-z_]+(\{[^}]*\})?)(==|!=|\+=|-=|:=|=)\"(.*)\"\$/$n\t\1\t\3\t\4/"
    done <"$rules"
}
rule_keys >"$scratch/keys"
[[ -s $scratch/keys ]] || fail "no rule line read from $rules"

# The lines that set ID_ZARVONIX=1, and what they match on the device's identity.
marking=$(awk -F '\t' '$2 == "ENV{ID_ZARVONIX}" && $3 == "=" && $4 == "1" { print $1 }' "$scratch/keys")
check_eq "one line marks the controller's device" 1 "$(wc -w <<<"$marking")"
check_eq "that line matches the controller's vendor, and no other identity" 'ATTRS{id/vendor}==0031' \
    "$(awk -F '\t' -v lines=" $marking " 'index(lines, " " $1 " ") && $2 ~ /\{id\// { print $2 $3 $4 }' "$scratch/keys")"
# The event nodes of the marked device: what they are given.
marked=$(awk -F '\t' '$3 == "==" { m[$1] = m[$1] " " $2 "==" $4 } END { for (n in m) if (m[n] ~ / KERNEL==event\*/ && m[n] ~ / ENV\{ID_ZARVONIX\}==1/) print n }' "$scratch/keys" | xargs)
# The line that names each port's node asks a program for the name.
perport=$(awk -F '\t' -v lines=" $marked " 'index(lines, " " $1 " ") && $2 == "PROGRAM" { print $1 }' "$scratch/keys")
nodes=$(xargs -n1 <<<"$marked" | grep -vxF "${perport:-none}" | xargs)
check_eq "one line names the marked event nodes" 1 "$(wc -w <<<"$nodes")"
check_eq "the marked event nodes get the alias of the link, tagged for systemd, and their own target" \
    'ENV{SYSTEMD_ALIAS}=/dev/input/Zarvonix ENV{SYSTEMD_WANTS}+=zarvonix-node@.target TAG+=systemd' \
    "$(awk -F '\t' -v line="$nodes" '$1 == line && ($2 ~ /^ENV\{SYSTEMD_/ || $2 == "TAG") { print $2 $3 $4 }' "$scratch/keys" | sort | xargs)"
check_eq "one line names each port's node" 1 "$(wc -w <<<"$perport")"
check_eq "that line names it after the port in the driver's phys, as a link, as a device unit and as X's tag" \
    'ATTRS{phys}==?*/serio0/input0 ENV{ID_INPUT.tags}=zarvonix,zarvonix-%c ENV{SYSTEMD_ALIAS}+=/dev/input/Zarvonix-%c SYMLINK+=input/Zarvonix-%c' \
    "$(awk -F '\t' -v line="$perport" '$1 == line && ($2 ~ /^ENV\{(SYSTEMD_|ID_INPUT\.tags)/ || $2 == "SYMLINK" || $2 == "ATTRS{phys}") { print $2 $3 $4 }' "$scratch/keys" | sort | xargs)"
# The program, as udev runs it (its $$ and %% are $ and %): the port's name
# from a phys, nothing for one that names no port alone.
# shellcheck disable=SC2016 # udev's $, not the shell's
program=$(awk -F '\t' -v line="$perport" '$1 == line && $2 == "PROGRAM" { print $4 }' "$scratch/keys" |
    sed -e 's/\$\$/$/g; s/%%/%/g; s/^\/bin\/sh -c .//; s/. sh \$attr{phys}$//')
for phys in ttyS1/serio0/input0:ttyS1 ttyUSB0/serio0/input0:ttyUSB0 pts3/serio0/input0:pts3 \
    ttyAMA0/serio0/input0:ttyAMA0 /serio0/input0: 'a b/serio0/input0:' '../x/serio0/input0:'; do
    check_eq "the port's name from $phys" "${phys#*:}" "$(sh -c "$program" sh "${phys%:*}" 2>/dev/null)"
done
end_label=$(awk -F '\t' '$2 == "LABEL" { print $1; exit }' "$scratch/keys")
check "the marks come before the rule's end label" test "${end_label:-0}" -gt "$(xargs -n1 <<<"$marking $marked" | sort -n | tail -n1)"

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
