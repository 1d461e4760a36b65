# shellcheck shell=dash
# The panel's unit started while the controller's event node is not there
# yet: trelvin holds the line and waits for the node, and its start waits
# with it (the unit stays activating, with the waiting status) until the
# node comes; then the unit is active, with the link to that node.

# Seconds the start is watched waiting, well within its 30s.
WAITING_SECONDS=4

status_text_is() {
    [ "$(unit_prop "$UNIT" StatusText)" = "$1" ]
}

start_waits_case() {
    local status n node
    # Stopped first, as a boot may have started it.
    systemctl stop "$UNIT" || { bad "systemctl stop $UNIT failed"; return; }
    systemctl stop tv-standin.service || { bad "systemctl stop tv-standin.service failed"; return; }
    : >"$STANDIN_NODE"
    systemctl start --no-block "$UNIT" || { bad "systemctl start --no-block $UNIT failed"; return; }
    status="Holding RIVO on /dev/ttyS1, waiting for the controller's event node"
    wait_until 100 status_text_is "$status" ||
        bad "while no node exists the status text is '$(unit_prop "$UNIT" StatusText)', expected '$status'"
    # Looked at twice, the waiting seconds apart: each look at the unit
    # costs time of the 30s its start may take.
    for n in 1 2; do
        unit_state_is "$UNIT" activating ||
            bad "with no node yet ($n) $UNIT is $(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" SubState), expected activating"
        [ "$n" = 2 ] || sleep "$WAITING_SECONDS"
    done
    expect_unit_port "while waiting for the node" /dev/ttyS1 01
    expect_no_link "while waiting for the node"
    systemctl start tv-standin.service || { bad "systemctl start tv-standin.service failed"; return; }
    wait_until 50 test -s "$STANDIN_NODE" || { bad "the stand-in has no node after its restart"; return; }
    node=$(standin_node)
    expect_active "once the node came" "$UNIT"
    link_is "$node" || bad "once the node came: $LINK is $(link_state), expected a link to '$node'"
    [ "$(unit_prop "$UNIT" StatusText)" = "$(holding_status /dev/ttyS1)" ] ||
        bad "once the node came the status text is '$(unit_prop "$UNIT" StatusText)', expected '$(holding_status /dev/ttyS1)'"
    journal_on_failure "$UNIT" tv-standin.service
}

boot 2
register start-waits-for-node start_waits_case
