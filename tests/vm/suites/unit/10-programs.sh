# shellcheck shell=dash
# The unit tests (tests/unit), built for this machine's architecture and
# run on its kernel: each GoogleTest program one case, which passes when the
# program passes. Its failed tests are the case's problems; the tests it
# skipped, with their reasons, are shown.

# unit_program_case PROGRAM: /unit/PROGRAM, in the case's work directory.
unit_program_case() {
    local program=/unit/$1 status=0
    [ -x "$program" ] || { bad "no $program in the machine"; return; }
    (cd "$W" && TMPDIR=$W "$program") >"$W/out" 2>&1 || status=$?
    sed -n 's/^\[  SKIPPED \] \([A-Za-z][^ ]*\) .*/\1/p' "$W/out" | while read -r test; do
        info "skipped $test"
    done
    if [ "$status" -ne 0 ]; then
        # Each failed test with what it printed, at most 12 lines of it.
        sed -n 's/^\[  FAILED  \] \([A-Za-z][^ ]*\) (.*/\1/p' "$W/out" | while read -r test; do
            bad "$1: $test failed: $(awk -v t="$test" '$0 == "[ RUN      ] " t { on = 1; n = 0; next }
                on && index($0, "[  FAILED  ] " t " (") == 1 { exit }
                on && n++ < 12' "$W/out")"
        done
        grep -q '^\[  FAILED  \] [A-Za-z]' "$W/out" ||
            bad "$1 exited with status $status and named no failed test; its last lines: $(tail -n 12 "$W/out")"
    fi
}

register unit-modes     unit_program_case modes_test
register unit-attach    unit_program_case attach_test
register unit-eventlink unit_program_case eventlink_test
register unit-sweep     unit_program_case sweep_test
register unit-notify    unit_program_case notify_test
register unit-calibrate unit_program_case calibrate_test
