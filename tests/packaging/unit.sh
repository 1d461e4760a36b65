#!/bin/bash
# Checks the installed systemd unit: systemd-analyze verify passes on it,
# with the program installed where the unit runs it, for several instances;
# its sandbox keeps the exposure low without the settings that would cut
# the program off from the port, the event nodes or its capability; and
# its command line, expanded as systemd expands it from an instance's
# settings file, is a command line the built program takes as meant.
#
# Usage: unit.sh BUILD_DIR SOURCE_DIR
# Works offline and without systemd running: the verification runs against
# a root directory made of the installed tree and the host's units.
. "$(dirname "$0")/lib.sh"

build=$1
source=$2

need_systemd_analyze

install_root "$build"
unit=$root/lib/systemd/system/trelvin@.service
[[ -f $unit ]] || { fail "no unit installed at /lib/systemd/system/trelvin@.service"; finish; }

# verify_unit ROOT: systemd-analyze verify for each instance; any message
# about the unit fails as much as a failed verification. The host's units
# (sysinit.target and the like) are copied in beside it.
. "$(dirname "$0")/verify.sh"
verify_unit "$root"

# The sandbox's exposure rating is security.sh's, with the example unit's.

check_eq "only CAP_SYS_ADMIN in the bounding set" "CAP_SYS_ADMIN" "$(setting CapabilityBoundingSet)"
# Each of these would break the attachment: PrivateDevices= hides the port
# and the event nodes, DevicePolicy=/DeviceAllow= (ProtectClock= implies
# one) close them, PrivateUsers= makes the capability a namespaced one the
# line discipline does not accept, User=/DynamicUser= drop root, which
# owns the port and /dev/input.
for key in PrivateDevices DevicePolicy DeviceAllow ProtectClock PrivateUsers User DynamicUser; do
    check_eq "no $key=" "" "$(setting "$key")"
done
# The sandbox settings that the program is known to run under; losing one
# must be a decision, not an accident.
for entry in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateNetwork=yes \
    ProtectKernelTunables=yes ProtectKernelModules=yes ProtectKernelLogs=yes ProtectControlGroups=yes \
    RestrictAddressFamilies=AF_UNIX RestrictNamespaces=yes RestrictRealtime=yes LockPersonality=yes \
    MemoryDenyWriteExecute=yes SystemCallArchitectures=native; do
    check_eq "sandbox: ${entry%%=*}" "${entry#*=}" "$(setting "${entry%%=*}")"
done
check_eq "bound to the port's device unit" "dev-%i.device" "$(setting BindsTo)"
check_eq "started after the port's device unit and its getty's stop" \
    "$(printf '%s\n' dev-%i.device serial-getty@%i.service)" "$(setting After)"
check_eq "a getty on the port and the unit exclude each other" "serial-getty@%i.service" "$(setting Conflicts)"
check_eq "enabling makes the port's device pull the unit in" "dev-%i.device" "$(setting WantedBy)"
# A start that failed (no node within the start timeout, a line that could
# not be set up) is not tried again by systemd; a crash is.
check_eq "restarted after a crash only" "on-abort" "$(setting Restart)"
check_eq "the pause before that restart, as the README and the man page say" "5s" "$(setting RestartSec)"
# Readiness: started once the link is placed, told only by the program
# itself, and failed when the controller's node never comes.
check_eq "started when the program reports ready" "notify" "$(setting Type)"
check_eq "readiness accepted from the main process only" "main" "$(setting NotifyAccess)"
timeout=$(setting TimeoutStartSec)
check "a bounded start timeout ($timeout)" grep -Eqx '[1-9][0-9]*s' <<<"$timeout"
# systemd counts the starts that people, udev and other units ask for
# against a start limit as well as its own restarts: with any limit, a
# quick run of restarts or replugs would be refused.
check_eq "no start limit: every start asked for is taken" "0" "$(setting StartLimitIntervalSec)"
check_eq "no start limit set by a burst either" "" "$(setting StartLimitBurst)"
check_eq "one socket family, for the notification" "AF_UNIX" "$(setting RestrictAddressFamilies)"

# The command line. systemd replaces %I by the instance, an unbraced
# $NAME by the words of its value (none when empty) and ${NAME} by its
# value as one word; the settings file is KEY=VALUE lines and comments.
# expand_exec INSTANCE SETTINGS_FILE: the command line, one word a line.
expand_exec() {
    local instance=$1 settings=$2 line word name value
    local -a words parts
    local -A env=()
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || continue
        name=${BASH_REMATCH[1]}
        value=${BASH_REMATCH[2]}
        if [[ $value =~ ^\"(.*)\"$ || $value =~ ^\'(.*)\'$ ]]; then
            value=${BASH_REMATCH[1]}
        fi
        env[$name]=$value
    done <"$settings"
    read -r -a words <<<"$(setting ExecStart)"
    for word in "${words[@]}"; do
        word=${word//%I/$instance}
        if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
            name=${BASH_REMATCH[1]}
            read -r -a parts <<<"${env[$name]:-}"
            ((${#parts[@]} > 0)) && printf '%s\n' "${parts[@]}"
        elif [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
            name=${BASH_REMATCH[1]}
            printf '%s\n' "${env[$name]:-}"
        else
            printf '%s\n' "$word"
        fi
    done
}

check_eq "settings file per instance" "/etc/trelvin/%I.conf" "$(setting EnvironmentFile)"

# run_exec INSTANCE SETTINGS_FILE: runs the expanded command line, with the
# program from the installed tree; prints its messages and its status.
run_exec() {
    local -a argv
    mapfile -t argv < <(expand_exec "$1" "$2")
    local program=${argv[0]}
    if [[ ! -x $root$program ]]; then
        echo "not installed: $program"
        return
    fi
    "$root$program" "${argv[@]:1}" 2>&1
    echo "status $?"
}

# The instance "null" makes the unit's device /dev/null: it opens, is no
# terminal, so the run gets as far as choosing the rate and then fails on
# the line discipline, touching nothing.
ldisc='trelvin : Failed on setting up line dicipline'
cases=(
    # settings file contents | what the run writes, lines joined by "|"
    "example|Using Default Baudrate : 19200|$ldisc|status 1"
    $'MODE=vox\nRATE=57600|'"$ldisc|status 1"
    $'MODE=TAMB\nRATE=19200|'"$ldisc|status 1"
    $'MODE=TAMB\nRATE=38400|Using Default Baudrate : 9600|'"$ldisc|status 1"
    $'# no rate\nMODE=RIVO\n|Using Default Baudrate : 19200|'"$ldisc|status 1"
    $'MODE="VOX"\nRATE="19200"|'"$ldisc|status 1"
)
for entry in "${cases[@]}"; do
    contents=${entry%%|*}
    wanted=${entry#*|}
    settings=$scratch/null.conf
    if [[ $contents == example ]]; then
        cp "$source/dist/examples/ttyS1.conf" "$settings"
        label="the example settings file"
    else
        printf '%s\n' "$contents" >"$settings"
        label="settings $(tr '\n' ' ' <<<"$contents")"
    fi
    got=$(run_exec null "$settings" | paste -sd'|')
    check_eq "$label: trelvin@null.service runs as meant" "$wanted" "$got"
done

# Without MODE the program gets the device as its mode and refuses.
printf 'RATE=\n' >"$scratch/none.conf"
got=$(run_exec null "$scratch/none.conf")
check "settings without MODE: the program shows its usage" grep -q '^Usage: trelvin' <<<"$got"
check "settings without MODE: status 1" grep -qx 'status 1' <<<"$got"

# A port that does not exist: the instance's device is the one opened.
got=$(run_exec ttyTRELVINTEST "$source/dist/examples/ttyS1.conf" | paste -sd'|')
check_eq "trelvin@ttyTRELVINTEST.service opens /dev/ttyTRELVINTEST" \
    "trelvin : Failed on opening device : /dev/ttyTRELVINTEST|status 1" "$got"

finish
