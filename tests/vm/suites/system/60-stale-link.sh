# shellcheck shell=dash
# Whatever stands at /dev/input/Zarvonix when the run starts: a stale link
# (dangling, or pointing at another node) is replaced by the right one in one
# step, never removed first; a regular file there is no link of ours and is
# left as it is, by the publisher and by the teardown.

# stale_link_case TARGET: a link to TARGET is there before the run.
stale_link_case() {
    local target=$1
    ln -s "$target" "$LINK" || { bad "setup: could not make the stale link"; return; }
    tv-watch /dev/input "${LINK##*/}" >"$W/events" &
    track $!
    wait_until 50 grep -qsx ready "$W/events" || { bad "setup: tv-watch did not start"; return; }
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin node -v 0x31 || return
    expect_link "with a stale link to $target" "$(node_of node)"
    if grep -qx -e delete -e moved_from "$W/events"; then
        bad "the stale link was removed before the new one took its place (events: $(grep -vx ready "$W/events" | tr '\n' ' '))"
    fi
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
    if [ -L "$LINK" ] || [ ! -f "$LINK" ]; then
        bad "with a node of vendor 0x31 present for ${SETTLE_SECONDS}s, $LINK became $(link_state)"
    elif ! cmp -s "$LINK" "$W/placed"; then
        bad "the regular file's content changed to $(shown "$LINK")"
    fi
    hang_up_line
    expect_end run "exit 0" 100
    if [ -L "$LINK" ] || ! cmp -s "$LINK" "$W/placed"; then
        bad "after the teardown the regular file is $(link_state)"
    fi
}

#        case name                 function           target
register stale-link-dangling       stale_link_case    /dev/input/event99
register stale-link-other-node     stale_link_case    /dev/input/event0
register regular-file-left-alone   regular_file_case
