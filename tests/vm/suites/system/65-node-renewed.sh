# shellcheck shell=dash
# The link while the controller's node goes and comes back within one hold:
# the driver lets go of the port (as an unbind in sysfs does) while the line
# stays held, another vendor's device is made and gets the freed event
# number, then the driver takes the port again with a new node. What the
# link opens is sampled all along (tv-linkid: at every change in /dev/input
# and every 5 ms), by the device identity of the opened node: it never
# leads to another vendor's node, it goes when the node goes, it follows to
# the new node, and a touch comes through it. Each step's state of the link
# is an INFO line.

# The node the driver stand-in made last, from its lines ("add PORT NODE").
driver_node() {
    awk '$1 == "add" { node = $3 } END { print node }' "$W/driver.node"
}

# driver_says COUNT WORD: the stand-in has printed COUNT lines beginning with WORD.
driver_says() {
    [ "$(grep -c "^$2 " "$W/driver.node")" -ge "$1" ]
}

# step NAME: the link's state now, as a line of the case's figures.
step() {
    figure "$1: $LINK is $(link_state)"
}

node_renewed_case() {
    local first second
    tv-linkid "$LINK" >"$W/linkid" 2>"$W/linkid.err" </dev/null &
    echo $! >"$W/linkid.pid"
    track $!
    poll_until 100 20000 grep -qx ready "$W/linkid" || { bad "setup: tv-linkid did not start: $(shown "$W/linkid.err")"; return; }

    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin driver -f -t "$W/touch" || return
    first=$(driver_node)
    await_link "the driver's first node" "$first"
    step "linked"

    echo release >"$W/touch"
    wait_until 50 driver_says 1 remove || { bad "setup: the stand-in did not release its node: $(shown "$W/driver.node")"; return; }
    poll_until 250 20000 no_link || bad "5s after $first was gone the link was still there ($(link_state))"
    step "node $first gone"

    start_standin other -v 0x0030 -p 0x31 || return
    [ "$(node_of other)" = "$first" ] ||
        bad "setup: the other vendor's node is $(node_of other), not the freed $first"
    step "vendor 0x0030 made as $(node_of other)"
    sleep "$SETTLE_SECONDS"
    expect_no_link "${SETTLE_SECONDS}s with the port held, no node of its own and $(node_of other) of vendor 0x0030"
    step "${SETTLE_SECONDS}s later"

    echo take >"$W/touch"
    wait_until 50 driver_says 2 add || { bad "setup: the stand-in made no new node: $(shown "$W/driver.node")"; return; }
    second=$(driver_node)
    await_link "the driver's new node" "$second"
    step "new node $second"

    tv-touchread "$LINK" >"$W/reader" 2>"$W/reader.err" </dev/null &
    track $!
    if poll_until 100 20000 grep -q '^opened ' "$W/reader"; then
        grep -q "^opened $second at [0-9]*$" "$W/reader" || bad "a consumer opening the link got $(shown "$W/reader"), not $second"
        echo "1234 2345" >"$W/touch"
        wait_until 50 grep -qx "touch 1234 2345" "$W/reader" ||
            bad "the touch at 1234 2345 did not come through the link: $(shown "$W/reader") $(shown "$W/reader.err")"
    else
        bad "a consumer could not open the link: $(shown "$W/reader.err")"
    fi

    hang_up_line
    expect_end run "exit 0" 100
    stop_standin driver
    stop_standin other
    kill "$(cat "$W/linkid.pid")"
    wait_until 50 grep -q '^samples ' "$W/linkid" || bad "tv-linkid did not end: $(shown "$W/linkid.err")"
    # Where the link led, each change with its time from the first sample.
    awk 'NR > 1 && $1 != "samples" { if (!t0) t0 = $1; $1 = sprintf("+%d ms", ($1 - t0) / 1000); print }' "$W/linkid" |
        while IFS= read -r change; do figure "opened: $change"; done
    figure "$(grep '^samples ' "$W/linkid") of what the link opens; it led to a gone node for $(awk '
        NR > 1 && $1 != "samples" { if (since) total += $1 - since; since = $2 == "gone" ? $1 : 0 }
        END { printf "%d", total / 1000 }' "$W/linkid") ms in all"
    awk 'NR > 1 && $1 != "samples" && $2 != "none" && $2 != "gone" && $3 !~ /^0031:/ { $1 = ""; print }' \
        "$W/linkid" >"$W/foreign"
    [ ! -s "$W/foreign" ] || bad "the link opened a node of another vendor, or one that gave no identity: $(shown "$W/foreign")"
    expect_clean_end run
}

register link-follows-renewed-node  node_renewed_case
