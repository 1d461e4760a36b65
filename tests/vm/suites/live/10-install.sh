# shellcheck shell=dash
# First boot: the package installs with dpkg -i, whole; the panel on ttyS1
# is set up as the README says (conf file, systemctl enable); and the
# machine's stand-in for the controller's node comes up at every boot.

install_case() {
    local f
    dpkg -i /tv/pkg/trelvin.deb >"$W/dpkg.out" 2>&1 ||
        { bad "dpkg -i failed: $(tail -n 5 "$W/dpkg.out" | tr '\n' ' ')"; return; }
    [ "$(dpkg-query -W -f '${Status}' trelvin 2>/dev/null)" = "install ok installed" ] ||
        bad "trelvin is not installed after dpkg -i: '$(dpkg-query -W -f '${Status}' trelvin 2>&1)'"
    for f in "$TRELVIN" /lib/systemd/system/trelvin@.service /usr/share/man/man8/trelvin.8.gz \
        /usr/share/doc/trelvin/examples/ttyS1.conf /usr/share/doc/trelvin/examples/60-trelvin.rules \
        /usr/share/doc/trelvin/examples/zarvonix-consumer@.service /lib/systemd/system/zarvonix-node@.target \
        /lib/udev/rules.d/65-trelvin-touch.rules; do
        [ -e "$f" ] || bad "the package did not install $f"
    done
    [ -s "$W/problems" ] && return

    mkdir -p /etc/trelvin
    cp /usr/share/doc/trelvin/examples/ttyS1.conf /etc/trelvin/ttyS1.conf
    grep -qx 'MODE=RIVO' /etc/trelvin/ttyS1.conf || bad "the example conf does not set MODE=RIVO"
    systemctl enable "$UNIT" >"$W/enable.out" 2>&1 || bad "systemctl enable $UNIT failed: $(cat "$W/enable.out")"
    [ "$(systemctl is-enabled "$UNIT" 2>&1)" = enabled ] ||
        bad "$UNIT is '$(systemctl is-enabled "$UNIT" 2>&1)' after systemctl enable"

    cat >/etc/systemd/system/tv-standin.service <<UNIT
[Unit]
Description=stand-in for the controller's event node
[Service]
ExecStartPre=/sbin/modprobe uinput
ExecStart=/usr/local/bin/tv-standin -v 0x31
StandardOutput=file:$STANDIN_NODE
[Install]
WantedBy=multi-user.target
UNIT
    systemctl enable tv-standin.service >"$W/enable.out" 2>&1 ||
        bad "systemctl enable tv-standin.service failed: $(cat "$W/enable.out")"
}

boot 1
register install install_case
