# shellcheck shell=dash
# Two panels on one machine under systemd: the VOX panel on ttyS1
# (trelvin@ttyS1.service) and a second one on the USB serial adapter of
# 40-hotplug.sh (its unit from the example rule), each with a consumer of
# its own: the example unit made into a template per port, bound to the
# port's device unit that the package's rule gives its node,
# dev-input-Zarvonix\x2dPORT.device, reading /dev/input/Zarvonix-PORT, as
# the README's "Two panels" section sets it up. The stand-in touches one
# port's node at a time: each consumer must get its own panel's touches
# and never the other's, with both running, after suspends through the
# kernel's PM test (the freezer's level) and after a replug of the adapter; at each step both
# per-port names lead to their port's node and the fixed link to a live
# node of one of the panels.

PANEL_UNIT=/etc/systemd/system/zarvonix-panel@.service

# The README's set-up for two panels: its indented line that starts with
# "sed " and ends with the template it makes, run as written.
readme_panel_setup() {
    awk '/^    sed .*zarvonix-panel@\.service$/ { print substr($0, 5); exit }' /tv/README.md
}

# panel_of PORT: the controller node whose phys names PORT, or nothing.
panel_of() {
    local phys
    for phys in /sys/class/input/event*/device/phys; do
        [ -e "$phys" ] || continue
        if [ "$(cat "$phys")" = "$1/serio0/input0" ]; then
            phys=${phys%/device/phys}
            echo "/dev/input/${phys##*/}"
            return 0
        fi
    done
    return 1
}

# The touches PORT's consumer has had on this boot.
panel_touches() {
    journalctl -b -u "zarvonix-panel@$1.service" -o cat --no-pager 2>/dev/null | grep -c '^touch '
}

# name_leads PORT: /dev/input/Zarvonix-PORT leads to PORT's node.
name_leads() {
    local node
    node=$(panel_of "$1") && [ "$(readlink -f "/dev/input/Zarvonix-$1")" = "$node" ]
}

# link_on_panel: the fixed link leads to a live node of either panel.
link_on_panel() {
    local target
    target=$(readlink "$LINK") || return 1
    [ -e "$target" ] && { [ "$target" = "$(panel_of "$S1")" ] || [ "$target" = "$(panel_of "$USB")" ]; }
}

# panel_follows CONTEXT PORT: PORT's node is there, its name leads to it,
# and its consumer has it open.
panel_follows() {
    local node
    wait_until 300 name_leads "$2" ||
        { bad "$1: /dev/input/Zarvonix-$2 leads to '$(readlink -f "/dev/input/Zarvonix-$2")', $2's node is '$(panel_of "$2")'"; return 1; }
    node=$(panel_of "$2")
    wait_until 300 has_open "zarvonix-panel@$2.service" "$node" ||
        { bad "$1: zarvonix-panel@$2.service ($(unit_prop "zarvonix-panel@$2.service" ActiveState)) does not have $node open"; return 1; }
}

# two_state CONTEXT: where the fixed link and both names lead, for the
# figures; the fixed link must lead to a live panel's node.
two_state() {
    wait_until "$LINK_WAIT" link_on_panel || bad "$1: $LINK is $(link_state), not a live panel's node"
    figure "$1: $LINK -> $(readlink "$LINK"); Zarvonix-$S1 -> $(readlink -f "/dev/input/Zarvonix-$S1" 2>/dev/null || echo none) ($S1's node $(panel_of "$S1" || echo none)); Zarvonix-$USB -> $(readlink -f "/dev/input/Zarvonix-$USB" 2>/dev/null || echo none) ($USB's node $(panel_of "$USB" || echo none)); touches $S1 $(panel_touches "$S1"), $USB $(panel_touches "$USB")"
}

# touch_panel CONTEXT PORT OTHER X Y: a touch at X, Y on PORT's node
# alone reaches PORT's consumer once, and OTHER's (if any) not at all.
touch_panel() {
    # shellcheck disable=SC2034 # port is read by the eval below
    local before other_before want port=$2
    before=$(panel_touches "$2")
    other_before=$([ -z "$3" ] || panel_touches "$3")
    want=$((before + 1))
    echo "$4 $5 $2" >"$TOUCH_FIFO"
    wait_until 100 grep -q "^touch $4 $5 $(panel_of "$2")$" "$STANDIN_LOG" ||
        { bad "$1: the stand-in did not touch $2's node at $4 $5 ($(grep "^touch $4 $5 " "$STANDIN_LOG" | tr '\n' '|'))"; return 1; }
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ "$(panel_touches "$port")" -ge "$want" ]' ||
        { bad "$1: $2's consumer did not get the touch at $4 $5"; return 1; }
    [ "$(panel_touches "$2")" = "$want" ] || bad "$1: $2's consumer got $(($(panel_touches "$2") - before)) touches for one"
    # By now the other consumer has had the touch too, had it come there.
    [ -z "$3" ] || [ "$(panel_touches "$3")" = "$other_before" ] ||
        bad "$1: $3's consumer got the touch on $2's panel"
}

# both_touched CONTEXT N: a touch on each panel, each its own consumer's.
both_touched() {
    if ! panel_follows "$1" "$S1" || ! panel_follows "$1" "$USB"; then
        return 1
    fi
    touch_panel "$1" "$S1" "$USB" $((2500 + $2)) 2600 && touch_panel "$1" "$USB" "$S1" $((2700 + $2)) 2800
}

consumers_two_panels_case_setup() {
    local setup
    hotplug_case_setup
    setup=$(readme_panel_setup)
    [ -n "$setup" ] || { bad "no set-up line for zarvonix-panel@.service in the README"; return; }
    eval "$setup" >"$W/setup.out" 2>&1 || bad "the README's set-up failed: $(shown "$W/setup.out")"
    [ -s "$PANEL_UNIT" ] || { bad "the README's set-up made no $PANEL_UNIT"; return; }
    # The machine's program in place of the example's, as for the other
    # consumers of the example unit.
    sed -i 's|^ExecStart=/usr/local/bin/touch-consumer |ExecStart=/usr/local/bin/tv-touchread |' "$PANEL_UNIT"
    grep -q '^ExecStart=/usr/local/bin/tv-touchread /dev/input/Zarvonix-%i$' "$PANEL_UNIT" ||
        bad "the README's template reads no /dev/input/Zarvonix-%i: $(shown "$PANEL_UNIT")"
}

consumers_two_panels_case() {
    local dev i level
    dev=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return; }
    S1=ttyS1
    echo 1 >"$dev/authorized"
    expect_active "plugged" "$ADAPTER_UNIT" || return
    USB=$(readlink -f "/dev/$ADAPTER_NAME")
    USB=${USB#/dev/}
    systemctl start "$UNIT"
    expect_active "both" "$UNIT" || return
    # The README's lines, with both panels' nodes there.
    systemctl daemon-reload
    systemctl enable --now "zarvonix-panel@$S1.service" "zarvonix-panel@$USB.service" >"$W/enable.out" 2>&1 ||
        { bad "enabling the panels' consumers failed: $(shown "$W/enable.out")"; return; }
    both_touched "both panels" 0 || { journal_on_failure "$UNIT" "$ADAPTER_UNIT" 'zarvonix-panel@*'; return; }
    two_state "both panels"

    # The freezer's level: at the devices' level the USB adapter is hung up
    # and comes back as a new device, whose port's name need not be the
    # one before.
    echo 1 >/sys/module/suspend/parameters/pm_test_delay || { bad "no pm_test_delay"; return; }
    level=freezer
    for i in 1 2; do
        echo "$level" >/sys/power/pm_test || { bad "suspend $i: pm_test $level refused"; break; }
        echo freeze >/sys/power/state 2>"$W/state.err" || { bad "suspend $i ($level): $(shown "$W/state.err")"; break; }
        both_touched "suspend $i ($level)" "$i" || break
        two_state "suspend $i ($level)"
    done
    echo none >/sys/power/pm_test

    echo 0 >"$dev/authorized"
    wait_until 100 unit_state_is "$ADAPTER_UNIT" inactive ||
        bad "unplugged: $ADAPTER_UNIT is $(unit_prop "$ADAPTER_UNIT" ActiveState)"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ ! -e "/dev/input/Zarvonix-$USB" ] && [ ! -L "/dev/input/Zarvonix-$USB" ]' ||
        bad "unplugged: /dev/input/Zarvonix-$USB is still there"
    wait_until 100 unit_state_is "zarvonix-panel@$USB.service" inactive ||
        bad "unplugged: zarvonix-panel@$USB.service is $(unit_prop "zarvonix-panel@$USB.service" ActiveState)"
    panel_follows "unplugged" "$S1" && touch_panel "unplugged" "$S1" "" 2900 2950
    two_state "adapter unplugged"
    echo 1 >"$dev/authorized"
    expect_active "plugged again" "$ADAPTER_UNIT" || return
    both_touched "plugged again" 7
    two_state "adapter plugged again"
    journal_on_failure "$UNIT" "$ADAPTER_UNIT" 'zarvonix-panel@*'
}

consumers_two_panels_case_finish() {
    systemctl disable "zarvonix-panel@ttyS1.service" "zarvonix-panel@ttyUSB0.service" >/dev/null 2>&1
    rm -f "$RULE"
    udevadm control --reload
}

boot 8
register consumers-vox-two-panels consumers_two_panels_case
