# shellcheck shell=dash
# A stop signal during the hold: the run tears down (the link removed, the
# line given back to the terminal discipline) and then dies by that same
# signal. Another process keeps the line open throughout, so that the line
# keeps its discipline when trelvin closes it: the terminal discipline can
# then only come back through trelvin's own teardown.

# signal_case SIGNAL NUMBER
signal_case() {
    local sig=$1 number=$2
    hold_line_open holder || return
    start_trelvin run VOX "$LINE" 38400 || return
    expect_port run 02 || return
    start_standin node -v 0x31 || return
    expect_link "during the hold" "$(node_of node)"
    kill -"$sig" "$(pid_of run)"
    expect_end run "signal $number" 100
    expect_no_link "after SIG$sig"
    has_port && bad "the port is still registered after SIG$sig"
    expect_line_given_back "after SIG$sig" holder
    expect_stderr run ''
}

#        case name       function      signal number
register signal-int      signal_case   INT    2
register signal-term     signal_case   TERM   15
register signal-hup      signal_case   HUP    1
