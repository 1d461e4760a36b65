# shellcheck shell=dash
# A touch consumer ordered after the panel's unit as trelvin(8) says
# (Wants= and After= on trelvin@ttyS1.service), which opens the link once,
# as soon as it starts, the way many touch stacks open their device: on
# every boot it finds the link, pointing at the stand-in's node. Enabled on
# the second boot, after the panel's own unit has shown that its enable
# alone starts it; looked at on the boots after.

consumer_enable_case() {
    cat >/usr/local/bin/tv-consumer <<EOF2
#!/bin/sh
boot=\$(cat /proc/sys/kernel/random/boot_id)
if dd if=$LINK of=/dev/null count=0 status=none 2>/dev/null; then
    echo "\$boot opened \$(readlink $LINK)"
else
    echo "\$boot missing"
fi >>$CONSUMER_LOG
EOF2
    chmod 755 /usr/local/bin/tv-consumer
    cat >/etc/systemd/system/tv-consumer.service <<EOF2
[Unit]
Description=touch consumer that opens $LINK once, at its start
Wants=$UNIT
After=$UNIT
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/bin/tv-consumer
[Install]
WantedBy=multi-user.target
EOF2
    systemctl enable tv-consumer.service >"$W/enable.out" 2>&1 ||
        bad "systemctl enable tv-consumer.service failed: $(cat "$W/enable.out")"
}

# What the consumer found on this boot.
consumer_case() {
    local boot want got
    boot=$(cat /proc/sys/kernel/random/boot_id)
    want="$boot opened $(standin_node)"
    got=$(grep "^$boot " "$CONSUMER_LOG" 2>/dev/null)
    [ "$got" = "$want" ] || bad "the consumer's record of this boot is '$got', expected '$want'"
    info "$(grep -c . "$CONSUMER_LOG") boots recorded"
    journal_on_failure "$UNIT" tv-consumer.service
}

boot 2
register consumer-enable  consumer_enable_case
boot 3
register consumer-boot-3  consumer_case
boot 4
register consumer-boot-4  consumer_case
boot 5
register consumer-boot-5  consumer_case
