# shellcheck shell=dash
# The event-node link: while the line is held, the lowest-numbered event node
# whose device identity has vendor 0x31 is linked at /dev/input/Zarvonix;
# nodes of other vendors are not; the teardown removes the link, and nothing
# links a node that appears after it.

# A stand-in that appears during the hold gets linked; the teardown removes
# the link; a stand-in that appears after the teardown is left unlinked.
link_lifecycle_case() {
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    expect_no_link "before any node of vendor 0x31 exists"
    start_standin node -v 0x31 || return
    expect_link "during the hold" "$(node_of node)"
    hang_up_line
    expect_end run "exit 0" 100
    expect_no_link "after the teardown"
    start_standin late -v 0x31 || return
    sleep "$SETTLE_SECONDS"
    expect_no_link "${SETTLE_SECONDS}s after a node appeared once the run had ended"
}

# other_vendor_case VENDOR: a stand-in of another vendor (product 0x31, so a
# check of the wrong field would link it), present first and so numbered
# lower, is never linked; a matching one that comes later is.
other_vendor_case() {
    local vendor=$1
    start_trelvin run VOX "$LINE" 38400 || return
    expect_port run 02 || return
    start_standin other -v "$vendor" -p 0x31 || return
    sleep "$SETTLE_SECONDS"
    expect_no_link "${SETTLE_SECONDS}s with only a node of vendor $vendor"
    start_standin match -v 0x31 -p 0x0002 || return
    [ "$(node_number other)" -lt "$(node_number match)" ] ||
        bad "setup: the other vendor's node $(node_of other) is not below $(node_of match)"
    expect_link "with vendors $vendor and 0x31" "$(node_of match)"
    hang_up_line
    expect_end run "exit 0" 100
    expect_no_link "after the teardown"
}

# Two matching nodes: the lower-numbered one is linked. It is made to be the
# younger of the two (a filler takes the low number first and frees it), so
# neither creation order nor the order the kernel announced them decides.
lowest_node_case() {
    start_standin filler -v 0x0030 || return
    start_standin older -v 0x31 -p 0x0001 || return
    stop_standin filler
    start_standin younger -v 0x31 -p 0x0002 || return
    if [ "$(node_number younger)" -ge "$(node_number older)" ]; then
        bad "setup: $(node_of younger) did not come out below $(node_of older)"
        return
    fi
    start_trelvin run TAMB "$LINE" 19200 || return
    expect_port run 00 || return
    expect_link "with $(node_of older) and $(node_of younger) both of vendor 0x31" "$(node_of younger)"
    sleep 2
    link_is "$(node_of younger)" || bad "2s later $LINK is $(link_state), expected a link to '$(node_of younger)'"
    hang_up_line
    expect_end run "exit 0" 100
    expect_no_link "after the teardown"
}

register link-lifecycle         link_lifecycle_case
#        case name              function           vendor (product 0x31)
register link-ignores-0030      other_vendor_case  0x0030
register link-ignores-0131      other_vendor_case  0x0131
register link-ignores-3100      other_vendor_case  0x3100
register link-lowest-node-wins  lowest_node_case
