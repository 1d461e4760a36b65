# shellcheck shell=dash
# The conf file's common mistakes, as the README's checklist says they
# look: a misspelt MODE= fails the start, the journal has the usage text
# and trelvin's exit status is 1; a misspelt RATE= only has the
# default-rate notice, and the unit runs; a conf file of another name than
# the instance fails the start before trelvin runs, systemd saying that it
# could not load the environment file. After each, the conf file put right
# and one start are all it takes.

CONF=/etc/trelvin/ttyS1.conf

# journal_has TEXT: this boot's journal of the unit has a line with TEXT.
journal_has() {
    journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -qF "$1"
}

conf_mistakes_case() {
    systemctl stop "$UNIT"
    cp "$CONF" "$W/conf"

    sed -i 's/^MODE=.*/MODE=RIVV/' "$CONF"
    systemctl start "$UNIT" 2>/dev/null && bad "the start with MODE=RIVV succeeded"
    unit_state_is "$UNIT" failed || bad "with MODE=RIVV the unit is $(unit_prop "$UNIT" ActiveState)"
    [ "$(unit_prop "$UNIT" ExecMainStatus)" = 1 ] ||
        bad "with MODE=RIVV trelvin's status is '$(unit_prop "$UNIT" ExecMainStatus)', expected 1"
    journal_has "Usage: trelvin" || bad "with MODE=RIVV the journal has no usage text"

    cp "$W/conf" "$CONF"
    sed -i 's/^RATE=.*/RATE=1920/' "$CONF"
    systemctl start "$UNIT" || bad "the start with RATE=1920 failed"
    expect_active "with RATE=1920" "$UNIT"
    journal_has "Using Default Baudrate : 19200" || bad "with RATE=1920 the journal has no default-rate notice"
    systemctl stop "$UNIT"

    cp "$W/conf" "$CONF"
    mv "$CONF" /etc/trelvin/ttyS1.cfg
    systemctl start "$UNIT" 2>/dev/null && bad "the start without ttyS1.conf succeeded"
    journal_has "Failed to load environment files" || bad "without ttyS1.conf the journal does not say so"
    [ -z "$(trelvin_processes)" ] || bad "trelvin ran without its conf file"
    mv /etc/trelvin/ttyS1.cfg "$CONF"

    # Put right: one start, no reset-failed.
    systemctl start "$UNIT" || bad "the start after the mistakes failed"
    expect_active "put right" "$UNIT"
    journal_on_failure "$UNIT"
    cp "$W/conf" "$CONF"
}

boot 2
register conf-mistakes conf_mistakes_case
