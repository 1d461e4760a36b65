# shellcheck shell=dash
# Removal, last: "apt-get remove" stops the running panel's unit (the
# package's prerm), so no trelvin is left on a program that is gone; then,
# installed and running again, the README's removal lines (taken from its
# text, /tv/README.md) leave nothing of trelvin: no package, no process, no
# link, the port given back, no conf file and no enabled link.

# The README's block of removal lines: the second of its section.
readme_removal() {
    awk '/^## Upgrade and removal$/ { on = 1; next } on && /^#/ { exit }
        on && /^    / { if (!inside) { n++; inside = 1 } if (n == 2) print substr($0, 5); next }
        { inside = 0 }' /tv/README.md
}

removal_case() {
    local lines
    systemctl start "$UNIT"
    expect_active "before the removal" "$UNIT" || return
    apt-get remove -y trelvin >"$W/apt.out" 2>&1 || { bad "apt-get remove failed: $(shown "$W/apt.out")"; return; }
    [ -z "$(trelvin_processes)" ] || bad "trelvin runs after apt-get remove: $(trelvin_processes | tr '\n' ' ')"
    expect_no_link "after apt-get remove"
    has_port && bad "the port is still registered after apt-get remove"

    dpkg -i /tv/pkg/trelvin.deb >"$W/dpkg.out" 2>&1 || { bad "dpkg -i failed: $(shown "$W/dpkg.out")"; return; }
    systemctl start "$UNIT"
    expect_active "installed again" "$UNIT" || return
    lines=$(readme_removal)
    echo "$lines" | grep -q '^apt-get purge' || { bad "no removal lines in the README: '$lines'"; return; }
    sh -e -c "$lines" >"$W/lines.out" 2>&1 || bad "the README's removal lines failed: $(shown "$W/lines.out")"
    [ "$(dpkg-query -W -f '${Status}' trelvin 2>/dev/null)" = "" ] ||
        [ "$(dpkg-query -W -f '${Status}' trelvin 2>/dev/null)" = "unknown ok not-installed" ] ||
        bad "trelvin's status after the purge: '$(dpkg-query -W -f '${Status}' trelvin 2>&1)'"
    [ -z "$(trelvin_processes)" ] || bad "trelvin runs after the README's lines: $(trelvin_processes | tr '\n' ' ')"
    expect_no_link "after the README's lines"
    has_port && bad "the port is still registered after the README's lines"
    [ ! -e /etc/trelvin ] || bad "/etc/trelvin is still there"
    [ ! -e /etc/systemd/system/dev-ttyS1.device.wants/trelvin@ttyS1.service ] || bad "the enabled link is still there"
    [ ! -e /lib/systemd/system/trelvin@.service ] || bad "the unit file is still there"
}

boot 5
register removal removal_case
