# shellcheck shell=dash
# The directory /dev/input does not exist while the publisher waits, and
# comes later. The machine's devtmpfs makes /dev/input when the first input
# node appears, and removes it when the last node it made there goes; here
# the keyboard's
# event node (evdev) and the mouse multiplexer's node are in it, so the
# directory is made to go away by unloading evdev, removing the multiplexer's
# node and the directory itself. Loading evdev again brings the directory
# back with the nodes of every input device that exists.
#
#   node-with-dir   the run starts without /dev/input; the stand-in of
#                   vendor 0x31 exists already but has no node until evdev
#                   loads, so the directory and its node appear together
#   dir-then-node   the run starts without /dev/input; evdev loads (the
#                   directory comes with the keyboard's node only), and the
#                   stand-in comes a moment later
#   dir-goes-away   the run starts with /dev/input there; while it holds the
#                   directory goes away, then evdev and the stand-in come back
#
# Each time the link must end on the stand-in's node. The publisher watches
# /dev for the directory and the directory for its nodes, so the link
# follows the node at once; one that only swept the nodes once a second
# would link it anywhere from 0 to 1000 ms later, within the limit below in
# a quarter of the cycles. One watcher (tv-watch -c) timestamps the node's
# and the link's appearance alike, and every cycle must be within it (one
# late cycle is forgiven from five on).

LINK_LATENCY_MS=250
# The emulated 32-bit ARM machine is several times slower, and for a while
# after evdev's load it links anywhere from a few to 1000 ms after the node,
# as a once-a-second sweep would: there the time is shown, not judged (the
# other machines judge it).
LATENCY_JUDGED=true
case $(uname -m) in
    arm*) LATENCY_JUDGED=false ;;
esac

# appeared_us NAME [AFTER]: when NAME first appeared in /dev/input (after
# AFTER microseconds), as the cycle's watcher saw it.
appeared_us() {
    awk -v name="$1" -v after="${2:-0}" '$2 == name && $1 >= after { print $1; exit }' "$W/appeared"
}

remove_input_dir() {
    if grep -q '^evdev ' /proc/modules; then
        rmmod evdev || { bad "setup: could not unload evdev"; return 1; }
    fi
    rm -f /dev/input/mice "$LINK"
    # shellcheck disable=SC2012 # the names, for the reader
    [ -d /dev/input ] && { rmdir /dev/input || { bad "setup: /dev/input holds $(ls -A /dev/input | tr '\n' ' ')"; return 1; }; }
    [ ! -e /dev/input ] || { bad "setup: /dev/input is still there"; return 1; }
}

load_evdev() {
    insmod "$EVDEV" || { bad "setup: could not load evdev"; return 1; }
}

# The run is attached and its publisher waits (none of its threads running).
holding_and_waiting() {
    has_port && ! grep -q '^State:.*R' /proc/"$(pid_of run)"/task/*/status 2>/dev/null
}

input_dir_cycle() {
    local variant=$1 node t0 t1
    start_watch appeared -c /dev/input || return
    case $variant in
        node-with-dir)
            remove_input_dir || return
            tv-standin -v 0x31 >"$W/node.node" 2>"$W/node.standin-err" </dev/null &
            track $!
            # The stand-in waits for its node while it has none.
            poll_until 100 20000 grep -q 'trelvin test stand-in 0031' /proc/bus/input/devices ||
                { bad "setup: the stand-in did not come up"; return; }
            start_trelvin run RIVO "$LINE" 19200 || return
            await_port run 01 || return
            poll_until 50 20000 holding_and_waiting
            usleep "$(random_between 0 900000)"
            [ ! -e /dev/input ] || bad "setup: /dev/input came back before evdev was loaded"
            load_evdev || return
            poll_until 250 20000 test -s "$W/node.node" || { bad "setup: the stand-in's node did not appear"; return; }
            ;;
        dir-then-node)
            remove_input_dir || return
            start_trelvin run RIVO "$LINE" 19200 || return
            await_port run 01 || return
            poll_until 50 20000 holding_and_waiting
            load_evdev || return
            usleep "$(random_between 0 600000)"
            start_standin node -v 0x31 || return
            ;;
        dir-goes-away)
            start_trelvin run RIVO "$LINE" 19200 || return
            await_port run 01 || return
            poll_until 50 20000 holding_and_waiting
            remove_input_dir || return
            usleep "$(random_between 0 600000)"
            load_evdev || return
            start_standin node -v 0x31 || return
            ;;
    esac
    node=$(node_of node)
    note "$variant, node $node"
    await_link "$variant" "$node" || return
    t0=$(appeared_us "${node##*/}")
    t1=$(appeared_us "${LINK##*/}" "${t0:-0}")
    if [ -z "$t0" ] || [ -z "$t1" ]; then
        bad "the watcher did not see the node and then the link appear: $(shown "$W/appeared")"
        return
    fi
    echo $(((t1 - t0) / 1000)) >>"$SW/latency"
    if [ $(((t1 - t0) / 1000)) -le "$LINK_LATENCY_MS" ]; then
        phase_seen "link-within-${LINK_LATENCY_MS}ms"
    else
        phase_seen "link-later"
    fi
    hang_up_line
    await_end run "exit 0" 100
    expect_stderr run ''
    expect_clean_end run
}

input_dir_cycle_finish() {
    local total soon late
    total=$(wc -l <"$SW/latency" 2>/dev/null || echo 0)
    soon=$(awk -v limit="$LINK_LATENCY_MS" '$1 <= limit' "$SW/latency" 2>/dev/null | wc -l)
    [ "$total" -gt 0 ] || return 0
    echo "node-to-link ms: $(sort -n "$SW/latency" | tr '\n' ' ' | sed 's/ $//')$($LATENCY_JUDGED || echo ' (not judged on this machine)')" >"$SW/info"
    # One late cycle is forgiven from five cycles on: a sweep-only publisher
    # still gets four of five within the limit in fewer than 2 runs of 100.
    late=0
    [ "$total" -ge 5 ] && late=1
    $LATENCY_JUDGED || return 0
    [ "$soon" -ge $((total - late)) ] ||
        bad "the link came within ${LINK_LATENCY_MS}ms of the node in only $soon of $total cycles (ms: $(tr '\n' ' ' <"$SW/latency"))"
}

# Where the node comes with evdev's load or right after it, an emulated
# 32-bit ARM machine is slow for a moment after the load, and the link then
# comes late in about one cycle of 25: there five quick cycles leave room
# for one, where three would fail on it.
case $(uname -m) in
    arm*) LOAD_QUICK=5 ;;
    *) LOAD_QUICK=3 ;;
esac
#               scenario name              quick        full  function         variant
register_cycles input-dir-node-with-dir    $LOAD_QUICK  50    input_dir_cycle  node-with-dir
register_cycles input-dir-then-node        3            50    input_dir_cycle  dir-then-node
register_cycles input-dir-goes-away        $LOAD_QUICK  50    input_dir_cycle  dir-goes-away
