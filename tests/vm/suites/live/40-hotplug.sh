# shellcheck shell=dash
# Hot-plug: the USB serial adapter named by the example rule's serial-number
# line, installed as the README says (rule, conf file, udev reload, plug
# again). Each cycle unplugs the adapter (its sysfs "authorized" set to 0:
# the kernel removes the device as on a real unplug) and plugs it back: the
# unit stops when the port goes away, with nothing left (no process, no
# link, a clean result), and starts again, linked, when it comes back.

RULE=/etc/udev/rules.d/60-trelvin.rules

# The adapter's USB device directory in sysfs.
adapter_dir() {
    local d
    for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/serial" 2>/dev/null)" = "$ADAPTER_SERIAL" ] && { echo "$d"; return 0; }
    done
    return 1
}

adapter_gone() {
    [ ! -e "/dev/$ADAPTER_NAME" ] && [ ! -L "/dev/$ADAPTER_NAME" ]
}

unit_down() {
    unit_state_is "$ADAPTER_UNIT" inactive && [ -z "$(trelvin_processes)" ]
}

# The model number the kernel gets for the adapter's conf file's mode.
adapter_model_id() {
    case $(sed -n 's/^MODE=//p' "/etc/trelvin/$ADAPTER_NAME.conf") in
        TAMB) echo 00 ;;
        VOX) echo 02 ;;
        *) echo 01 ;;
    esac
}

# plugged CYCLE: the adapter is back and its unit holds it, linked.
plugged() {
    local tty pids
    expect_active "cycle $1, plugged" "$ADAPTER_UNIT" || return 1
    tty=$(readlink -f "/dev/$ADAPTER_NAME")
    case $tty in
        /dev/ttyUSB*) ;;
        *) bad "cycle $1: /dev/$ADAPTER_NAME leads to '$tty'"; return 1 ;;
    esac
    expect_unit_port "cycle $1" "$tty" "$(adapter_model_id)"
    link_is "$(standin_node)" || bad "cycle $1, plugged: $LINK is $(link_state)"
    pids=$(trelvin_processes | tr '\n' ' ')
    [ "$pids" = "$(unit_pid "$ADAPTER_UNIT") " ] || bad "cycle $1: trelvin processes '$pids', expected the unit's alone"
    [ ! -s "$W/problems" ]
}

# unplugged CYCLE: the unit stopped cleanly and left nothing.
unplugged() {
    wait_until 100 unit_down ||
        bad "cycle $1, unplugged: $ADAPTER_UNIT is $(unit_prop "$ADAPTER_UNIT" ActiveState), trelvin processes '$(trelvin_processes | tr '\n' ' ')'"
    wait_until 50 adapter_gone || bad "cycle $1, unplugged: /dev/$ADAPTER_NAME is still there"
    expect_no_link "cycle $1, unplugged"
    [ "$(unit_prop "$ADAPTER_UNIT" Result)" = success ] ||
        bad "cycle $1, unplugged: the unit's result is '$(unit_prop "$ADAPTER_UNIT" Result)'"
    [ ! -s "$W/problems" ]
}

# Installs the rule and the conf file, and unplugs the adapter, which was
# there before the rule: no unit ran for it.
hotplug_case_setup() {
    local dev
    # One panel at a time: the unit on ttyS1 would link the same node at the
    # one link path.
    systemctl stop "$UNIT"
    sed -n 's/^#\(ACTION!="remove".*ENV{ID_SERIAL_SHORT}=="\)A1B2C3D4"/\1'"$ADAPTER_SERIAL"'"/p' \
        /usr/share/doc/trelvin/examples/60-trelvin.rules >"$RULE"
    grep -q "SYMLINK+=\"$ADAPTER_NAME\".*$ADAPTER_UNIT" "$RULE" ||
        { bad "no serial-number rule for $ADAPTER_NAME in the example rules: $(shown "$RULE")"; return; }
    cp /etc/trelvin/ttyS1.conf "/etc/trelvin/$ADAPTER_NAME.conf"
    udevadm control --reload || bad "udevadm control --reload failed"
    dev=$(adapter_dir) || { bad "no USB device with serial $ADAPTER_SERIAL"; return; }
    echo "$dev" >"$SW/adapter"
    echo 0 >"$dev/authorized"
    wait_until 50 adapter_gone || bad "before the cycles: /dev/$ADAPTER_NAME is still there"
}

# One cycle: plugged in, the unit holds the adapter; unplugged, it has
# stopped and left nothing.
hotplug_case() {
    local dev n
    dev=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return; }
    n=$(cat "$W/number")
    # Unplugged already, unless a cycle before failed half-way.
    echo 0 >"$dev/authorized"
    wait_until 50 adapter_gone || { bad "cycle $n: /dev/$ADAPTER_NAME is there before the plug"; return; }
    echo 1 >"$dev/authorized"
    plugged "$n" || { journal_on_failure "$ADAPTER_UNIT"; return; }
    echo 0 >"$dev/authorized"
    unplugged "$n"
    journal_on_failure "$ADAPTER_UNIT"
}

# Back once more, as a panel stays: one process, one port, no restarts.
hotplug_case_finish() {
    local dev
    dev=$(cat "$SW/adapter") || return
    echo 0 >"$dev/authorized"
    wait_until 50 adapter_gone || bad "/dev/$ADAPTER_NAME is there before the last plug"
    echo 1 >"$dev/authorized"
    plugged last
    # The rule keeps ModemManager's probes off the adapter.
    udevadm info -q property -n "/dev/$ADAPTER_NAME" 2>&1 | grep -qx 'ID_MM_DEVICE_IGNORE=1' ||
        bad "udevadm info shows no ID_MM_DEVICE_IGNORE=1 for /dev/$ADAPTER_NAME"
    [ "$(unit_prop "$ADAPTER_UNIT" NRestarts)" = 0 ] ||
        bad "the unit restarted $(unit_prop "$ADAPTER_UNIT" NRestarts) times"
    journal_on_failure "$ADAPTER_UNIT"
    rm -f "$RULE"
    udevadm control --reload
}

boot 2
register_cycles hotplug 20 100 hotplug_case
