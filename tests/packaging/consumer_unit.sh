#!/bin/bash
# Checks the example touch consumer unit: systemd-analyze verify passes on
# it, installed as the README says, with its program in place; it is bound
# to and pulled in by the device unit that the package's udev rule gives
# the controller's node; and the wait before its program, run as systemd
# runs it, lets the program start only once the link leads to an event node
# of the controller's vendor.
#
# Usage: consumer_unit.sh SOURCE_DIR
# The wait runs in a mount namespace of its own with empty /dev and
# /sys/class, made up for each case.
. "$(dirname "$0")/lib.sh"

source=$1
unit=$source/dist/examples/zarvonix-consumer.service

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (scripts/install-deps package)"

root=$scratch/root
mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd" "$root/usr/local/bin" "$root/bin"
# The wait before the program runs with /bin/sh.
cp "$(readlink -f /bin/sh)" "$root/bin/sh"
cp "$unit" "$root/etc/systemd/system/"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/system"
program=$(setting ExecStart | cut -d' ' -f1)
printf '#!/bin/sh\n' >"$root$program"
chmod 755 "$root$program"
status=0
output=$(systemd-analyze verify --man=no --root="$root" zarvonix-consumer.service 2>&1) || status=$?
if ((status == 0)) && ! grep -q zarvonix-consumer <<<"$output"; then
    pass "systemd-analyze verify zarvonix-consumer.service"
else
    printf '%s\n' "$output" >&2
    fail "systemd-analyze verify zarvonix-consumer.service (status $status)"
fi

check_eq "one program line" 1 "$(grep -c '^ExecStart=' "$unit")"
check_eq "its program is given the link" /dev/input/Zarvonix "$(setting ExecStart | cut -d' ' -f2)"
for key in BindsTo After WantedBy; do
    check_eq "$key= the controller node's device unit" dev-input-Zarvonix.device "$(setting "$key")"
done

# The wait as the shell gets it from systemd: the quoted script, "$$" for
# "$", and any other ${...} or $NAME replaced by the (empty) variable of
# that name in the unit's environment.
# shellcheck disable=SC2016 # sed's expressions
wait_script=$(setting ExecStartPre | sed -n "s|^+/bin/sh -c '\(.*\)'\$|\1|p" |
    sed -E 's/\$\$/\x01/g; s/\$(\{[^}]*\}|[A-Za-z_][A-Za-z0-9_]*)//g; s/\x01/$/g')
[[ -n $wait_script ]] || fail "ExecStartPre= is not a +/bin/sh -c '...' wait, outside the sandbox"

((EUID == 0)) || skip "needs root for a mount namespace to try the wait"
unshare -m --propagation private true 2>/dev/null || skip "no mount namespace can be made here"

# The cases: what the link is, the event nodes that exist with their
# vendors, and whether the wait ends (within 10 seconds) or is still
# waiting after 1.
#   name | link target (empty: no link) | nodes NAME:VENDOR ... | ends
cases=(
    "no link|||waits"
    "link to the controller's node|event5|event5:0031|ends"
    "link to a node that has gone|event5|event6:0031|waits"
    "link to a node of another vendor|event5|event5:1234 event6:0031|waits"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name target nodes want <<<"$entry"
    limit=1
    [[ $want == ends ]] && limit=10
    status=0
    # The script runs in the namespace and expands there.
    # shellcheck disable=SC2016
    unshare -m --propagation private bash -c '
        set -e
        mount -t tmpfs tmpfs /dev
        mount -t tmpfs tmpfs /sys/class
        mkdir -p /dev/input
        for node in $3; do
            mkdir -p "/sys/class/input/${node%%:*}/device/id"
            echo "${node#*:}" >"/sys/class/input/${node%%:*}/device/id/vendor"
            touch "/dev/input/${node%%:*}"
        done
        [[ -z $2 ]] || ln -s "/dev/input/$2" /dev/input/Zarvonix
        set +e
        timeout "$4" /bin/sh -c "$1"
    ' consumer_wait "$wait_script" "$target" "$nodes" "$limit" || status=$?
    if [[ $want == ends ]]; then
        check_eq "$name: the program starts" 0 "$status"
    else
        check_eq "$name: the program waits" 124 "$status"
    fi
done

finish
