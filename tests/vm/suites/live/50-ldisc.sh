# shellcheck shell=dash
# Without the line discipline's module and with its autoloading off
# (dev.tty.ldisc_autoload=0, kept in /etc/sysctl.d for the boots after), the
# unit fails with the program's own failure line in its journal; with
# serport in /etc/modules-load.d, as the unit's comment says, it comes up
# at the next boot.

FAILURE_LINE='trelvin : Failed on setting up line dicipline'

serport_loaded() {
    grep -q '^serport ' /proc/modules
}

journal_has_failure() {
    journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -qxF "$FAILURE_LINE"
}

ldisc_unavailable_case() {
    local result
    echo 'dev.tty.ldisc_autoload = 0' >/etc/sysctl.d/60-tv-ldisc.conf
    /lib/systemd/systemd-sysctl /etc/sysctl.d/60-tv-ldisc.conf || bad "systemd-sysctl failed"
    [ "$(cat /proc/sys/dev/tty/ldisc_autoload)" = 0 ] || { bad "dev.tty.ldisc_autoload is not 0"; return; }
    # The panel's unit came up at boot and holds the module.
    systemctl stop "$UNIT"
    if serport_loaded && ! wait_until 30 rmmod serport 2>/dev/null; then
        bad "cannot unload serport: $(grep '^serport ' /proc/modules)"
        return
    fi
    systemctl start "$UNIT" 2>/dev/null && bad "systemctl start $UNIT succeeded without the line discipline"
    wait_until 50 journal_has_failure || bad "no line '$FAILURE_LINE' in the unit's journal"
    result=$(unit_prop "$UNIT" Result)
    [ "$result" = exit-code ] || bad "the unit's result is '$result', expected exit-code"
    [ "$(unit_prop "$UNIT" ExecMainStatus)" = 1 ] ||
        bad "trelvin's exit status is '$(unit_prop "$UNIT" ExecMainStatus)', expected 1"
    serport_loaded && bad "serport was loaded although autoloading is off"
    expect_no_link "after the failed start"
    info "$(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" SubState), journal: $(journalctl -u "$UNIT" -b -o cat --no-pager | grep -c -xF "$FAILURE_LINE") failure line(s)"
    journal_on_failure "$UNIT"
    echo serport >/etc/modules-load.d/serport.conf
}

module_at_boot_case() {
    [ "$(cat /proc/sys/dev/tty/ldisc_autoload)" = 0 ] || bad "dev.tty.ldisc_autoload is not 0 on this boot"
    serport_loaded || bad "serport was not loaded at boot"
    expect_active "with serport loaded at boot" "$UNIT"
    expect_unit_port "with serport loaded at boot" /dev/ttyS1 01
    link_is "$(standin_node)" || bad "with serport loaded at boot: $LINK is $(link_state)"
    journal_has_failure && bad "the unit's journal of this boot has '$FAILURE_LINE'"
    journal_on_failure "$UNIT" systemd-modules-load.service
}

boot 3
register ldisc-unavailable    ldisc_unavailable_case
boot 4
register ldisc-module-at-boot module_at_boot_case
