# shellcheck shell=dash
# The panel on ttyS1 after the reboot that follows the install: enabled
# alone, its unit came up with the port's device, holds the line with the
# port registered for the model, has linked the stand-in's node and shows
# the program's status line; a stop ends the process, removes the link,
# leaves the line on the terminal discipline and counts as a success.

enabled_at_boot_case() {
    local node pid status since
    wait_until 50 test -s "$STANDIN_NODE" ||
        { bad "the stand-in has no node: $(systemctl status tv-standin.service 2>&1 | tail -n 3)"; return; }
    node=$(standin_node)
    expect_active "after the reboot" "$UNIT"
    pid=$(unit_pid "$UNIT")
    if [ -z "$pid" ] || [ "$(readlink "/proc/$pid/exe")" != "$TRELVIN" ]; then
        bad "the unit's main process '$pid' is not $TRELVIN"
    fi
    expect_unit_port "after the reboot" /dev/ttyS1 01
    link_is "$node" || bad "after the reboot: $LINK is $(link_state), expected a link to '$node'"
    status=$(holding_status /dev/ttyS1)
    [ "$(unit_prop "$UNIT" StatusText)" = "$status" ] ||
        bad "status text '$(unit_prop "$UNIT" StatusText)', expected '$status'"
    systemctl status --no-pager "$UNIT" >"$W/status" 2>&1
    grep -qF "Status: \"$status\"" "$W/status" ||
        bad "systemctl status shows no line Status: \"$status\": $(grep Status: "$W/status")"
    since=$(unit_prop "$UNIT" ActiveEnterTimestampMonotonic)
    info "active $((since / 1000000)).$((since / 100000 % 10))s after the kernel started"
    journal_on_failure "$UNIT" tv-standin.service
}

stop_case() {
    local pid result end
    systemctl start "$UNIT" || bad "systemctl start $UNIT failed"
    expect_active "after systemctl start" "$UNIT"
    pid=$(unit_pid "$UNIT")
    [ -n "$pid" ] || { bad "the unit has no main process"; journal_on_failure "$UNIT"; return; }
    link_is "$(standin_node)" || bad "before the stop: $LINK is $(link_state)"
    # Held open here, the line keeps its discipline when trelvin closes it:
    # the terminal discipline can then only come from trelvin's teardown.
    hold_line_open holder || return
    systemctl stop "$UNIT" || bad "systemctl stop $UNIT failed"
    [ ! -e "/proc/$pid" ] || bad "trelvin ($pid) still runs after the stop"
    [ -z "$(trelvin_processes)" ] || bad "trelvin processes left: $(trelvin_processes | tr '\n' ' ')"
    expect_no_link "after the stop"
    expect_line_given_back "after the stop" holder
    has_port && bad "the port is still registered after the stop"
    result=$(unit_prop "$UNIT" Result)
    [ "$result" = success ] || bad "the unit's result is '$result', expected success"
    unit_state_is "$UNIT" inactive || bad "the unit is $(unit_prop "$UNIT" ActiveState) after the stop"
    # ExecMainCode is the kind of end as waitid reports it: 1 an exit, 2 a
    # signal. The stop's SIGTERM ends trelvin after its teardown by that
    # same signal.
    end="$(unit_prop "$UNIT" ExecMainCode) $(unit_prop "$UNIT" ExecMainStatus)"
    [ "$end" = "2 15" ] || bad "trelvin ended with ExecMainCode/ExecMainStatus '$end', expected '2 15' (by SIGTERM)"
    journal_on_failure "$UNIT"
}

boot 2
register enabled-at-boot  enabled_at_boot_case
register stop             stop_case
