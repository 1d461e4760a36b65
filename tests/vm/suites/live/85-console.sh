# shellcheck shell=dash
# The panel's port a console of the kernel as well: the machine of ctest's
# live_console_vm boots with console=ttyS1 (and console=ttyS0 last, the
# machine's own /dev/console), so /proc/consoles lists ttyS1 and systemd's
# getty generator asks for serial-getty@ttyS1.service at boot. Enabled as
# the README says, the panel's unit takes the port and the getty does not
# run there (the unit conflicts with it); trelvin says in the journal and
# in its status that the port is a console, with the fix, and otherwise
# holds the line and links the node as on any port. The other live
# machines skip these cases (the port is no console there).

CONSOLE_LINE="trelvin : /dev/ttyS1 is a console of the kernel: remove console=ttyS1 from the kernel's command line and mask serial-getty@ttyS1.service"
CONSOLE_NOTE="ttyS1 is a console of the kernel: remove console=ttyS1 from the kernel's command line"

console_boot_case() {
    local status getty
    grep -q '^ttyS1 ' /proc/consoles || { bad "ttyS1 is no console here: $(cat /proc/consoles | tr '\n' ' ')"; return; }
    wait_until 50 test -s "$STANDIN_NODE" || { bad "the stand-in has no node"; return; }
    expect_active "at boot, the port a console" "$UNIT" || { journal_on_failure "$UNIT" serial-getty@ttyS1.service; return; }
    link_is "$(standin_node)" || bad "$LINK is $(link_state), expected a link to '$(standin_node)'"
    status="$(holding_status /dev/ttyS1); $CONSOLE_NOTE"
    [ "$(unit_prop "$UNIT" StatusText)" = "$status" ] ||
        bad "status text '$(unit_prop "$UNIT" StatusText)', expected '$status'"
    systemctl status --no-pager "$UNIT" >"$W/status" 2>&1
    grep -qF "Status: \"$status\"" "$W/status" ||
        bad "systemctl status shows no line Status: \"$status\": $(grep Status: "$W/status")"
    info "systemctl status: $(grep 'Status:' "$W/status" | sed 's/^ *//')"
    journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -qxF "$CONSOLE_LINE" ||
        bad "the journal has no line '$CONSOLE_LINE': $(journalctl -u "$UNIT" -b -o cat --no-pager 2>&1 | tail -n 5 | tr '\n' ' ')"
    # The getty the generator asked for is not running on the port.
    getty=$(unit_prop serial-getty@ttyS1.service ActiveState)
    [ "$getty" != active ] && [ "$getty" != activating ] || bad "serial-getty@ttyS1.service is $getty beside the panel's unit"
    pgrep -f 'agetty.*ttyS1' >/dev/null && bad "an agetty runs on ttyS1: $(pgrep -af agetty | tr '\n' ' ')"
    info "serial-getty@ttyS1.service: $getty/$(unit_prop serial-getty@ttyS1.service SubState), wanted by getty.target: $(systemctl show -P Wants getty.target | tr ' ' '\n' | grep -c 'serial-getty@ttyS1')"
    # A getty started by hand stops the panel's unit, and the panel's start
    # stops the getty again.
    systemctl start serial-getty@ttyS1.service || bad "systemctl start serial-getty@ttyS1.service failed"
    wait_until 50 unit_state_is "$UNIT" inactive || bad "the getty's start left the unit $(unit_prop "$UNIT" ActiveState)"
    systemctl start "$UNIT" || bad "systemctl start $UNIT failed"
    expect_active "after the getty" "$UNIT"
    getty=$(unit_prop serial-getty@ttyS1.service ActiveState)
    [ "$getty" = inactive ] || bad "the unit's start left serial-getty@ttyS1.service $getty"
    journal_on_failure "$UNIT" serial-getty@ttyS1.service
}

boot 2
register console-boot console_boot_case
