# shellcheck shell=bash
# verify_unit ROOT: runs systemd-analyze verify on the unit installed in the
# tree ROOT, for the instances the documentation uses, and records a check
# for each. Any message that names the unit fails the check as much as a
# failed verification does: systemd-analyze reports a setting it cannot
# parse and then still exits 0.
#
# The tree is made a root directory of its own: the host's units (the
# targets every service depends on) are copied in beside the unit, and the
# unit's program and man page are looked for in the tree.
verify_unit() {
    local tree=$1 instance output status
    mkdir -p "$tree/usr/lib/systemd"
    if [[ ! -d $tree/usr/lib/systemd/system ]]; then
        cp -a /usr/lib/systemd/system "$tree/usr/lib/systemd/system"
    else
        cp -an /usr/lib/systemd/system/. "$tree/usr/lib/systemd/system/"
    fi
    local man=--man=no
    # The Documentation= check needs man(1), which finds the page in the tree.
    command -v man >/dev/null && man=--man=yes
    for instance in ttyS1 ttyUSB0 zarvonix0; do
        status=0
        output=$(MANPATH=$tree/usr/share/man systemd-analyze verify "$man" --root="$tree" \
            "trelvin@$instance.service" 2>&1) || status=$?
        if ((status == 0)) && ! grep -q trelvin <<<"$output"; then
            pass "systemd-analyze verify trelvin@$instance.service ($man)"
        else
            printf '%s\n' "$output" >&2
            fail "systemd-analyze verify trelvin@$instance.service (status $status)"
        fi
    done
}
