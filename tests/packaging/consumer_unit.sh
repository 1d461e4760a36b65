#!/bin/bash
# Checks the example touch consumer unit, a template with an instance for
# each event node of the controller: systemd-analyze verify passes on an
# instance of it and on the package's target of the same node, installed
# as the README says, with its program in place; an instance is bound to
# its node's own device unit and pulled in by the target that the
# package's udev rule asks for that node; and the wait before its program,
# run as systemd runs it, lets the program start only once the link leads
# to the instance's own node, not to a node of the same name that has gone.
#
# Usage: consumer_unit.sh SOURCE_DIR
# The wait runs in a mount namespace of its own with empty /dev,
# /sys/class and /sys/devices, made up for each case.
. "$(dirname "$0")/lib.sh"

source=$1
unit=$source/dist/examples/zarvonix-consumer@.service
# The instance of a node at this sysfs path, as systemd names it from the
# rule's SYSTEMD_WANTS.
node_path=/sys/devices/virtual/input/input7/event5
instance=sys-devices-virtual-input-input7-event5

need_systemd_analyze

root=$scratch/root
mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd" "$root/usr/local/bin" "$root/bin"
# The wait before the program runs with /bin/sh.
cp "$(readlink -f /bin/sh)" "$root/bin/sh"
cp "$unit" "$source/dist/zarvonix-node@.target" "$root/etc/systemd/system/"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/system"
program=$(setting ExecStart | cut -d' ' -f1)
printf '#!/bin/sh\n' >"$root$program"
chmod 755 "$root$program"
for name in "zarvonix-consumer@$instance.service" "zarvonix-node@$instance.target"; do
    status=0
    output=$(systemd-analyze verify --man=no --root="$root" "$name" 2>&1) || status=$?
    if ((status == 0)) && ! grep -q zarvonix- <<<"$output"; then
        pass "systemd-analyze verify $name"
    else
        printf '%s\n' "$output" >&2
        fail "systemd-analyze verify $name (status $status)"
    fi
done

check_eq "one program line" 1 "$(grep -c '^ExecStart=' "$unit")"
check_eq "its program is given the link" /dev/input/Zarvonix "$(setting ExecStart | cut -d' ' -f2)"
for key in BindsTo After; do
    check_eq "$key= the instance's node's own device unit" "%i.device" "$(setting "$key")"
done
check_eq "WantedBy= the package's target of each node" "zarvonix-node@.target" "$(setting WantedBy)"
(
    unit=$source/dist/zarvonix-node@.target
    for key in BindsTo After; do
        check_eq "the target's $key= its node's own device unit" "%i.device" "$(setting "$key")"
    done
)

# The wait as the shell gets it from systemd: the quoted script, "%f" for
# the node's sysfs path, "$$" for "$", and any other ${...} or $NAME
# replaced by the (empty) variable of that name in the unit's environment.
# shellcheck disable=SC2016 # sed's expressions
wait_script=$(setting ExecStartPre | sed -n "s|^+/bin/sh -c '\(.*\)'\$|\1|p" |
    sed -E "s|%f|$node_path|g"'; s/\$\$/\x01/g; s/\$(\{[^}]*\}|[A-Za-z_][A-Za-z0-9_]*)//g; s/\x01/$/g')
[[ -n $wait_script ]] || fail "ExecStartPre= is not a +/bin/sh -c '...' wait, outside the sandbox"

((EUID == 0)) || skip "needs root for a mount namespace to try the wait"
unshare -m --propagation private true 2>/dev/null || skip "no mount namespace can be made here"

# The cases: what the link is, the event nodes that exist with the input
# devices they are of, and whether the wait ends (within 10 seconds) or is
# still waiting after 1. The instance's node is event5 of input7.
#   name | link target (empty: no link) | nodes NAME:DEVICE ... | ends
cases=(
    "no link||event5:input7|waits"
    "link to the instance's node|event5|event5:input7|ends"
    "link to a node of the same name that is another's|event5|event5:input8|waits"
    "link to another node|event6|event5:input7 event6:input8|waits"
    "link to a node that has gone|event6|event5:input7|waits"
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
        mount -t tmpfs tmpfs /sys/devices
        mkdir -p /dev/input /sys/class/input
        for node in $3; do
            mkdir -p "/sys/devices/virtual/input/${node#*:}/${node%%:*}"
            ln -s "../../devices/virtual/input/${node#*:}/${node%%:*}" "/sys/class/input/${node%%:*}"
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
