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
        sed -n 's/^\[  FAILED  \] \([A-Za-z][^ ]*\) (.*/\1/p' "$W/out" | while read -r test; do
            bad "$1: $test failed"
        done
        bad "$1 exited with status $status; its last lines: $(tail -n 30 "$W/out")"
    fi
}

register unit-modes     unit_program_case modes_test
register unit-attach    unit_program_case attach_test
register unit-eventlink unit_program_case eventlink_test
register unit-sweep     unit_program_case sweep_test
register unit-notify    unit_program_case notify_test
