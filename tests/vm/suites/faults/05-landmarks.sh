# shellcheck shell=dash
# The landmarks the fault scenarios take the run's phases from, on runs
# that end early and always the same way. The phase "open" is the open of
# the port, not one of the opens of /dev/null that come before it: a fault
# between those and the port's open finds a run that has not opened its
# port yet, which then attaches and holds as if nothing had happened.

#   port                  status    phases of the main thread
LANDMARK_RUNS="
/dev/tv-no-such-port      exit 1    start open start
/dev/null                 exit 1    start open opened setd setd-failed
"

landmark_case() {
    local n=0 port code status phases got
    while read -r port code status phases; do
        [ -n "$port" ] || continue
        n=$((n + 1))
        run_fault "run$n" none "-d 0" RIVO "$port" 19200 || continue
        expect_end "run$n" "$code $status" 50
        if where_complete "run$n"; then
            got=$(where "run$n" order)
            [ "$got" = "$phases" ] || bad "$port: the phases were '$got', expected '$phases'"
        else
            bad "$port: tv-fault did not finish its account of the run"
        fi
    done <<EOT
$LANDMARK_RUNS
EOT
}

register fault-phase-landmarks landmark_case
