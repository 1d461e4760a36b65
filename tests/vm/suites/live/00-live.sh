# shellcheck shell=dash disable=SC2034 # its settings are for the cases
# Shared by the live cases: trelvin's units under systemd on the userland
# machine. The package is installed on the first boot (10-install.sh); the
# stand-in for the controller's event node is a unit of its own
# (tv-standin.service, a uinput device of vendor 0x31 made at every boot),
# so that the panel's unit finds a node to link whenever it starts.

# The program as the package installs it.
TRELVIN=/usr/sbin/trelvin
UNIT=trelvin@ttyS1.service
STANDIN_NODE=/run/tv-standin.node
# The USB serial adapter: QEMU's usb-serial, given this serial number; the
# udev rule names it so and gives it this name under /dev.
ADAPTER_SERIAL=TV01
ADAPTER_NAME=zarvonix0
ADAPTER_UNIT=trelvin@$ADAPTER_NAME.service
# What the consumer unit found, one line per boot: "BOOT_ID opened TARGET"
# or "BOOT_ID missing".
CONSUMER_LOG=/var/lib/tv-consumer.log
# A start waits up to the unit's TimeoutStartSec (30s) for the node.
START_WAIT=400

# readme_code HEADING: the code lines of the README's section of that
# heading (up to the next heading of any level), unindented.
readme_code() {
    awk -v heading="$1" '/^#/ { if (on) exit; sub(/^#+ /, ""); on = ($0 == heading); next }
        on && /^    / { print substr($0, 5) }' /tv/README.md
}

unit_prop() {
    systemctl show -P "$2" "$1" 2>/dev/null
}

unit_state_is() {
    [ "$(unit_prop "$1" ActiveState)" = "$2" ]
}

# The unit's main process, or nothing.
unit_pid() {
    local pid
    pid=$(unit_prop "$1" MainPID)
    [ "${pid:-0}" != 0 ] && echo "$pid"
}

# expect_active CONTEXT UNIT: UNIT becomes active (its start ends with
# trelvin's readiness): while it is starting, up to its start timeout; while
# it is neither starting nor active, a few seconds, the time a device's
# appearance takes to start it.
expect_active() {
    local state n=0 idle=0
    while :; do
        state=$(unit_prop "$2" ActiveState)
        case $state in
            active) return 0 ;;
            activating | reloading) ;;
            *) idle=$((idle + 1)) ;;
        esac
        n=$((n + 1))
        if [ "$n" -ge "$START_WAIT" ] || [ "$idle" -ge 50 ]; then
            break
        fi
        usleep 100000
    done
    bad "$1: $2 is $state/$(unit_prop "$2" SubState), expected active"
    return 1
}

# Whole seconds since the machine booted.
uptime_seconds() {
    cut -d. -f1 /proc/uptime
}

# The stand-in's event node, made by tv-standin.service.
standin_node() {
    cat "$STANDIN_NODE" 2>/dev/null
}

# expect_unit_port CONTEXT TTY MODEL: the kernel has registered the line's
# serio port with type RS232 (02), protocol 31, model MODEL and extra 00.
expect_unit_port() {
    # has_port and line_port look at LINE.
    local LINE=$2
    if ! wait_until 100 has_port; then
        bad "$1: no port registered for $LINE"
        return 1
    fi
    expect_port_identity "$1" "$(line_port)" "$3"
}

# The status line systemd shows for a unit holding TTY with the link to
# the stand-in.
# shellcheck disable=SC2153 # LINK is lib.sh's
holding_status() {
    echo "Holding RIVO on $1, $LINK -> $(standin_node)"
}

# journal_on_failure UNIT...: on a failed case, the units' journal of this
# boot as INFO lines.
journal_on_failure() {
    local unit line
    [ -s "$W/problems" ] || return 0
    for unit in "$@"; do
        journalctl -u "$unit" -b --no-pager -o short-monotonic 2>&1 | tail -n 15 >"$W/journal"
        while IFS= read -r line; do
            info "journal $unit: $line"
        done <"$W/journal"
    done
}

# Nothing of trelvin's runs when a case ends: the shared clean-up then
# finds no leftovers of the units.
suite_reset() {
    # Asked first: most runs leave none, and each systemctl call costs.
    [ -n "$(systemctl list-units --no-legend --plain --state=active,activating,deactivating,reloading,failed \
        'trelvin@*.service' 2>/dev/null)" ] || return 0
    systemctl stop 'trelvin@*.service' 2>/dev/null
    systemctl reset-failed 'trelvin@*.service' 2>/dev/null
}
