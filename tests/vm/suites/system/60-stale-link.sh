# shellcheck shell=dash
# Whatever stands at /dev/input/Zarvonix when the run starts: a stale link
# (dangling, or pointing at another vendor's node), left by a run that was
# killed, goes at once, before the controller's node comes, and the link is
# made when it does; a regular file there is no link of ours and is left as
# it is, by the publisher and by the teardown.

# stale_link_case TARGET: a link to TARGET is there before the run.
stale_link_case() {
    local target=$1
    ln -s "$target" "$LINK" || { bad "setup: could not make the stale link"; return; }
    start_watch events /dev/input "${LINK##*/}" || return
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    wait_until "$LINK_WAIT" no_link || bad "with no node of the controller, the stale link to $target is still $(link_state)"
    start_standin node -v 0x31 || return
    expect_link "with a stale link to $target" "$(node_of node)"
    [ "$(watched_events events)" = "delete create " ] ||
        bad "the stale link was not removed, then the new one made (events: $(watched_events events))"
    hang_up_line
    expect_end run "exit 0" 100
    expect_no_link "after the teardown"
}

regular_file_case() {
    printf 'placed here by the test\n' >"$LINK"
    cp "$LINK" "$W/placed"
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin node -v 0x31 || return
    sleep "$SETTLE_SECONDS"
    expect_placed_file "with a node of vendor 0x31 present for ${SETTLE_SECONDS}s" "$W/placed"
    hang_up_line
    expect_end run "exit 0" 100
    expect_placed_file "after the teardown" "$W/placed"
}

#        case name                 function           target
register stale-link-dangling       stale_link_case    /dev/input/event99
register stale-link-other-node     stale_link_case    /dev/input/event0
register regular-file-left-alone   regular_file_case
