# shellcheck shell=dash
# Past 32 event nodes the kernel numbers the next ones from event256: with
# 40 other vendors' devices present, the controller's node is one of those
# and is found and linked all the same.

many_nodes_case() {
    local number
    tv-churn -n 40 -k 40 -s >"$W/others" 2>"$W/others.err" </dev/null &
    track $!
    wait_until 150 grep -qx ready "$W/others" || { bad "setup: the 40 other devices did not come: $(shown "$W/others.err")"; return; }
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin node -v 0x31 || return
    number=$(node_number node)
    [ "$number" -ge 256 ] || bad "setup: with 40 other devices the controller's node is $(node_of node), below event256"
    info "the controller's node: $(node_of node)"
    expect_link "with $(node_of node) after 40 other vendors' nodes" "$(node_of node)"
    hang_up_line
    expect_end run "exit 0" 100
    expect_clean_end run
}

register link-node-past-event255  many_nodes_case
