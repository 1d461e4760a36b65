# shellcheck shell=dash
# Two panels on one machine: run A holds the line ($LINE), run B a
# pseudo-terminal given the same discipline, and the driver stand-in
# follows both ports. Either run stops, holds again (a stop and a continue
# of the process) or is killed while the other holds: at every step the
# link leads to a live node of one of the two panels, never away from a
# panel that still has its node to another's new one, and, where a panel's
# node goes (a teardown, a hold again, a kill), from the gone node
# straight to the other panel's, never missing on the way. Each port's node carries the phys the
# kernel's driver gives it, "PORT/serio0/input0", from which the package's
# udev rule names it /dev/input/Zarvonix-PORT: the name each port's node
# would have is checked against the port's own node at each step. Each
# step's state is an INFO line.

# The per-port names the rule gives, "Zarvonix-PORT=/dev/input/eventN"
# each, from the phys of every node of vendor 0x31.
port_names() {
    local phys port node
    for phys in /sys/class/input/event*/device/phys; do
        if [ ! -e "$phys" ] || [ "$(cat "${phys%/phys}/id/vendor" 2>/dev/null)" != 0031 ]; then
            continue
        fi
        port=$(cat "$phys")
        case $port in
            ?*/serio0/input0) ;;
            *) continue ;;
        esac
        node=${phys%/device/phys}
        echo "Zarvonix-${port%/serio0/input0}=/dev/input/${node##*/}"
    done | sort | tr '\n' ' '
}

# Whether the link leads to a live node of either panel.
link_live() {
    local target
    target=$(readlink "$LINK" 2>/dev/null) || return 1
    [ -e "$target" ] && { [ "$target" = "$(port_node "$A")" ] || [ "$target" = "$(port_node "$B")" ]; }
}

# panel_has PORT: PORT has a node.
panel_has() {
    port_node "$1" >/dev/null
}

# panel_not PORT NODE: PORT's node is not NODE.
panel_not() {
    [ "$(port_node "$1")" != "$2" ]
}

# panel_is PORT NODE: PORT's node is NODE ("" for none).
panel_is() {
    [ "$(port_node "$1")" = "$2" ]
}

# two_step NAME: the state of the link and of the names, as a figure.
two_step() {
    figure "$1: $LINK is $(link_state); A ($A) $(port_node "$A" || echo none), B ($B) $(port_node "$B" || echo none); names $(port_names)"
}

# expect_names CONTEXT: each port that has a node has the name that leads
# to it, and no other name is there.
expect_names() {
    local want="" port node
    for port in "$A" "$B"; do
        node=$(port_node "$port") && want="$want Zarvonix-$port=$node"
    done
    want=$(echo "$want" | tr ' ' '\n' | grep . | sort | tr '\n' ' ')
    [ "$(port_names)" = "$want" ] || bad "$1: the ports' names are '$(port_names)', expected '$want'"
}

# expect_live_link CONTEXT [NODE]: the link leads to a live panel node
# (NODE, when given) within LINK_WAIT.
expect_live_link() {
    if [ -n "${2:-}" ]; then
        expect_link "$1" "$2"
    else
        wait_until "$LINK_WAIT" link_live || bad "$1: $LINK is $(link_state), not a live panel's node"
    fi
}

# mark: what tv-linkid has seen of the link so far is left behind.
mark() {
    MARK=$(wc -l <"$W/linkid")
}

# expect_steady CONTEXT NODE: since the mark, whenever tv-linkid looked,
# the link opened NODE: it was never gone, nor led anywhere else.
expect_steady() {
    local other
    other=$(awk -v mark="$MARK" -v node="$2" 'NR > mark && $1 != "samples" && $2 != node { $1 = ""; print }' "$W/linkid" | tr '\n' ',')
    [ -z "$other" ] || bad "$1: the link did not lead to $2 all along, it was:$other"
}

# expect_moved CONTEXT NODE: since the mark, the link went from the gone
# node straight to NODE, never missing on the way.
expect_moved() {
    local missing
    missing=$(awk -v mark="$MARK" 'NR > mark && $2 == "none"' "$W/linkid" | wc -l)
    [ "$missing" -eq 0 ] || bad "$1: the link was missing on its way to $2"
    expect_link "$1" "$2"
}

# start_b ID: run B on the pseudo-terminal, its port and node there.
start_b() {
    start_trelvin "$1" VOX "$PTY" || return 1
    wait_until 150 panel_has "$B" || { bad "$1: no node for $B: $(shown "$W/$1.err")"; return 1; }
}

# start_a ID: run A on the line, its node there.
start_a() {
    start_trelvin "$1" RIVO "$LINE" 19200 || return 1
    expect_port "$1" 01 || return 1
    wait_until 150 panel_has "$A" || { bad "$1: no node for $A"; return 1; }
}

two_panels_case() {
    local first
    A=${LINE##*/}
    tv-pty >"$W/pty" 2>"$W/pty.err" </dev/null &
    echo $! >"$W/pty.pid"
    track $!
    wait_until 50 test -s "$W/pty" || { bad "setup: tv-pty did not start: $(shown "$W/pty.err")"; return; }
    PTY=$(cat "$W/pty")
    B=$(echo "${PTY#/dev/}" | tr -d /)
    # The stand-in tells of a node once there is one: it comes after A's port.
    start_trelvin a1 RIVO "$LINE" 19200 || return
    expect_port a1 01 || return
    start_standin driver -f || return
    wait_until 150 panel_has "$A" || { bad "a1: no node for $A"; return; }
    first=$(port_node "$A")
    expect_link "A alone" "$first"
    two_step "A holds"
    # What the link opens, sampled at every change in /dev/input and every
    # 5 ms: where one panel keeps its node, the link never leaves it.
    tv-linkid "$LINK" >"$W/linkid" 2>"$W/linkid.err" </dev/null &
    echo $! >"$W/linkid.pid"
    track $!
    poll_until 100 20000 grep -qx ready "$W/linkid" || { bad "setup: tv-linkid did not start: $(shown "$W/linkid.err")"; return; }
    mark
    start_b b1 || return
    expect_link "B started beside A" "$first"
    expect_names "both hold"
    two_step "B holds too"

    kill -TERM "$(pid_of b1)"
    expect_end b1 "signal 15" 100
    wait_until 50 panel_is "$B" "" || bad "B's node outlived its run"
    expect_link "B stopped" "$first"
    expect_names "B stopped"
    two_step "B stopped"

    start_b b2 || return
    expect_link "B started again" "$first"
    expect_steady "B started, stopped and started again beside A" "$first"
    mark
    kill -TERM "$(pid_of a1)"
    expect_end a1 "signal 15" 100
    wait_until 50 panel_is "$A" "" || bad "A's node outlived its run"
    # The teardown of the run whose node the link leads to moves the link
    # to the other panel's node itself.
    expect_moved "A stopped" "$(port_node "$B")"
    expect_names "A stopped"
    two_step "A stopped"

    mark
    start_a a2 || return
    expect_live_link "A started again" "$(port_node "$B")"
    expect_names "A started again"
    expect_steady "A started again beside B" "$(port_node "$B")"
    two_step "A started again"

    first=$(port_node "$B")
    mark
    kill -STOP "$(pid_of b2)"
    wait_until 50 panel_not "$B" "$first" || bad "B's node stayed while B was stopped"
    expect_moved "B stopped for a hold again" "$(port_node "$A")"
    two_step "B stopped by SIGSTOP"
    mark
    kill -CONT "$(pid_of b2)"
    wait_until 150 panel_has "$B" || bad "B did not hold again"
    expect_live_link "B holds again" "$(port_node "$A")"
    expect_names "B holds again"
    expect_steady "B held again beside A" "$(port_node "$A")"
    two_step "B holds again"

    mark
    kill -KILL "$(pid_of a2)"
    expect_end a2 "signal 9" 100
    wait_until 50 panel_is "$A" "" || bad "A's node outlived its killed run"
    expect_moved "A killed" "$(port_node "$B")"
    expect_names "A killed"
    two_step "A killed"

    # The pseudo-terminal goes: B's line hangs up, and B ends with nothing left.
    kill "$(cat "$W/pty.pid")"
    expect_end b2 "exit 0" 100
    wait_until 50 panel_is "$B" "" || bad "B's node outlived the hang-up"
    wait_until "$LINK_WAIT" no_link || bad "the last run's hang-up left $LINK as $(link_state)"
    expect_names "both gone"
    expect_no_temporary ""
    two_step "B hung up"
    stop_standin driver
    kill "$(cat "$W/linkid.pid")"
    wait_until 50 grep -q '^samples ' "$W/linkid" || bad "tv-linkid did not end: $(shown "$W/linkid.err")"
    awk 'NR > 1 && $1 != "samples" { if (!t0) t0 = $1; $1 = sprintf("+%d ms", ($1 - t0) / 1000); print }' "$W/linkid" |
        while IFS= read -r change; do figure "opened: $change"; done
}

register two-panels two_panels_case
