# shellcheck shell=dash
# The panel's port a console of the kernel as well, as on a board with
# console= on its UART: the kernel's one 8250 console is this machine's
# ttyS0, which the harness writes to, so the list of consoles that trelvin
# and systemd's getty generator read, /sys/class/tty/console/active, is
# replaced by a file that names ttyS1 too (bound over it; the unit's
# sandbox, made from this mount namespace, sees it). The panel's unit
# still holds the line and links the node; trelvin says in the journal and
# in its status that the port is a console, with the fix. A getty on the
# port (serial-getty@ttyS1.service, which the generator would start at
# boot) and the panel's unit exclude each other; the README's mask of the
# getty keeps it from starting.

CONSOLE_LINE="trelvin : /dev/ttyS1 is a console of the kernel: remove console=ttyS1 from the kernel's command line and mask serial-getty@ttyS1.service"
CONSOLE_NOTE="ttyS1 is a console of the kernel: remove console=ttyS1 from the kernel's command line"
ACTIVE=/sys/class/tty/console/active
GETTY=serial-getty@ttyS1.service

# The README's systemctl mask of the getty, for ttyS1 in the place of its
# ttyAMA0.
readme_mask() {
    awk '/^### A serial console or a getty on the port$/ { on = 1; next } on && /^#/ { exit } on' /tv/README.md |
        paste -sd' ' | grep -o 'systemctl mask serial-getty@[^`]*' | sed 's/ttyAMA0/ttyS1/g'
}

getty_running() {
    case $(unit_prop "$GETTY" ActiveState) in
    active | activating) return 0 ;;
    esac
    return 1
}

console_case() {
    local status lines mask
    printf 'ttyS1 %s\n' "$(cat "$ACTIVE")" >/run/tv-console-active
    mount --bind /run/tv-console-active "$ACTIVE" || { bad "cannot bind a list of consoles over $ACTIVE"; return; }
    grep -qw ttyS1 "$ACTIVE" || bad "$ACTIVE does not name ttyS1: $(cat "$ACTIVE")"
    lines=$(journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -cxF "$CONSOLE_LINE")
    systemctl restart "$UNIT" || bad "systemctl restart $UNIT failed"
    if expect_active "the port a console" "$UNIT"; then
        link_is "$(standin_node)" || bad "$LINK is $(link_state), expected a link to '$(standin_node)'"
        status="$(holding_status /dev/ttyS1); $CONSOLE_NOTE"
        [ "$(unit_prop "$UNIT" StatusText)" = "$status" ] ||
            bad "status text '$(unit_prop "$UNIT" StatusText)', expected '$status'"
        systemctl status --no-pager "$UNIT" >"$W/status" 2>&1
        grep -qF "Status: \"$status\"" "$W/status" ||
            bad "systemctl status shows no line Status: \"$status\": $(grep Status: "$W/status")"
        info "systemctl status: $(grep 'Status:' "$W/status" | sed 's/^ *//')"
        [ "$(journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -cxF "$CONSOLE_LINE")" = $((lines + 1)) ] ||
            bad "the journal has no new line '$CONSOLE_LINE': $(journalctl -u "$UNIT" -b -o cat --no-pager 2>&1 | tail -n 5 | tr '\n' ' ')"
        # A getty started on the port stops the panel's unit; the panel's
        # start stops the getty.
        systemctl start "$GETTY" || bad "systemctl start $GETTY failed"
        wait_until 50 unit_state_is "$UNIT" inactive ||
            bad "the getty's start left $UNIT $(unit_prop "$UNIT" ActiveState)"
        systemctl start "$UNIT" || bad "systemctl start $UNIT after the getty failed"
        expect_active "after the getty" "$UNIT"
        getty_running && bad "$UNIT's start left $GETTY $(unit_prop "$GETTY" ActiveState)"
        pgrep -f 'agetty.*ttyS1' >/dev/null && bad "an agetty still runs on ttyS1: $(pgrep -af agetty | tr '\n' ' ')"
        # The README's mask, for this port: no getty starts on it then,
        # and the panel's unit keeps running.
        mask=$(readme_mask)
        [ -n "$mask" ] || bad "no systemctl mask line in the README's console section"
        sh -e -c "$mask" >"$W/mask.out" 2>&1 || bad "'$mask' failed: $(shown "$W/mask.out")"
        systemctl start "$GETTY" 2>/dev/null && bad "$GETTY started after '$mask'"
        getty_running && bad "$GETTY runs after '$mask'"
        unit_state_is "$UNIT" active || bad "after '$mask' and a getty's start $UNIT is $(unit_prop "$UNIT" ActiveState)"
        systemctl unmask "$GETTY" >/dev/null 2>&1
    fi
    journal_on_failure "$UNIT" "$GETTY"
    systemctl stop "$GETTY" 2>/dev/null
    umount "$ACTIVE"
    # The unit again as on any port.
    systemctl restart "$UNIT"
    expect_active "the port no console again" "$UNIT" &&
        { [ "$(unit_prop "$UNIT" StatusText)" = "$(holding_status /dev/ttyS1)" ] ||
            bad "after the console: status '$(unit_prop "$UNIT" StatusText)'"; }
}

boot 2
register console console_case
