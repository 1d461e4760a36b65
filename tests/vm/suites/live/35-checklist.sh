# shellcheck shell=dash
# The README's checklist for a panel without touch, its kernel lines run as
# written while the line is held: the driver line finds the serial port of
# protocol 31 and, as no driver of the kernel's takes it up in this machine,
# shows that it has no driver link (the checklist's "none"); journalctl -k
# shows the kernel's side, the serial port it made on ttyS1.

# checklist_line PATTERN: the first code line of the checklist that
# matches PATTERN, unindented.
checklist_line() {
    awk -v pattern="$1" '/^## When there is no touch$/ { on = 1; next } on && /^## / { exit }
        on && /^       / { line = $0; sub(/^       /, "", line); if (line ~ pattern) { print line; exit } }' /tv/README.md
}

checklist_case() {
    local line port
    systemctl start "$UNIT" || { bad "systemctl start $UNIT failed"; return; }
    expect_active "before the checklist" "$UNIT" || return
    expect_unit_port "before the checklist" /dev/ttyS1 01 || return
    line=$(checklist_line '^ls -l ')
    [ -n "$line" ] || { bad "no driver line in the README's checklist"; return; }
    port=$(grep -l 31 /sys/bus/serio/devices/serio*/id/proto | sed 's|/id/proto$||')
    sh -c "$line" >"$W/driver.out" 2>&1 && bad "the driver line found a driver: $(shown "$W/driver.out")"
    grep -qF "$port/driver" "$W/driver.out" || bad "the driver line did not look at $port/driver: $(shown "$W/driver.out")"
    grep -q 'No such file' "$W/driver.out" || bad "the driver line did not show a missing driver: $(shown "$W/driver.out")"
    journalctl -k -b -o cat --no-pager 2>/dev/null | grep -qF 'serio: Serial port ttyS1' ||
        bad "journalctl -k has no line of the serial port on ttyS1"
    info "driver line: $(tr '\n' ' ' <"$W/driver.out")"
    journal_on_failure "$UNIT"
}

boot 2
register checklist-kernel checklist_case
