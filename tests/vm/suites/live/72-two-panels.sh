# shellcheck shell=dash
# Two panels on one machine under systemd: the VOX panel on ttyS1
# (trelvin@ttyS1.service) and a second one on the USB serial adapter of
# 40-hotplug.sh (its unit from the example rule), each with a consumer of
# its own: the example unit copied per port, an instance per node that
# runs only for its port's nodes and reads /dev/input/Zarvonix-PORT, as
# the README's "Two panels" section sets it up. The stand-in touches one
# port's node at a time: each consumer must get its own panel's touches
# and never the other's, with both running, after suspends through the
# kernel's PM test (the freezer's level) and after a replug of the adapter; at each step both
# per-port names lead to their port's node and the fixed link to a live
# node of one of the panels.

# The README's set-up of the consumers per panel, unindented: its code
# from the line that starts with "for port in " to the one that starts
# them with "for node in ".
readme_panel_setup() {
    readme_code "Two panels" | awk '/^for port in / { c = 1 } c { print } c && /^for node in / { exit }'
}

# panel_unit PORT: PORT's consumer for PORT's node now, the instance of
# the README's copy for PORT named after the node's sysfs path.
panel_unit() {
    node_unit "zarvonix-panel-$1@.service" "$(port_node "$1")"
}

# panel_device PORT: the sysfs path of PORT's node's input device.
panel_device() {
    local node
    node=$(port_node "$1") && readlink -f "/sys/class/input/${node##*/}/device"
}

# The touches PORT's consumer has had on this boot.
panel_touches() {
    journalctl -b -u "zarvonix-panel-$1@*" -o cat --no-pager 2>/dev/null | grep -c '^touch '
}

# name_leads PORT: /dev/input/Zarvonix-PORT leads to PORT's node.
name_leads() {
    local node
    node=$(port_node "$1") && [ "$(readlink -f "/dev/input/Zarvonix-$1")" = "$node" ]
}

# link_on_panel: the fixed link leads to a live node of either panel.
link_on_panel() {
    local target
    target=$(readlink "$LINK") || return 1
    [ -e "$target" ] && { [ "$target" = "$(port_node "$S1")" ] || [ "$target" = "$(port_node "$USB")" ]; }
}

# panel_follows CONTEXT PORT: PORT's node is there, its name leads to it,
# and its consumer has it open.
panel_follows() {
    local node instance
    wait_until 300 name_leads "$2" ||
        { bad "$1: /dev/input/Zarvonix-$2 leads to '$(readlink -f "/dev/input/Zarvonix-$2")', $2's node is '$(port_node "$2")'"; return 1; }
    node=$(port_node "$2")
    instance=$(panel_unit "$2")
    wait_until 300 has_open "$instance" "$node" && return 0
    bad "$1: $instance ($(unit_prop "$instance" ActiveState)) does not have $node open"
    return 1
}

# two_state CONTEXT: where the fixed link and both names lead, for the
# figures; the fixed link must lead to a live panel's node.
two_state() {
    wait_until "$LINK_WAIT" link_on_panel || bad "$1: $LINK is $(link_state), not a live panel's node"
    figure "$1: $LINK -> $(readlink "$LINK"); Zarvonix-$S1 -> $(readlink -f "/dev/input/Zarvonix-$S1" 2>/dev/null || echo none) ($S1's node $(port_node "$S1" || echo none)); Zarvonix-$USB -> $(readlink -f "/dev/input/Zarvonix-$USB" 2>/dev/null || echo none) ($USB's node $(port_node "$USB" || echo none)); touches $S1 $(panel_touches "$S1"), $USB $(panel_touches "$USB")"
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
    wait_until 100 grep -q "^touch $4 $5 $(port_node "$2")$" "$STANDIN_LOG" ||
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

# two_panel_lines PATTERN: the code lines of the README's "Two panels"
# section that match PATTERN, unindented.
two_panel_lines() {
    readme_code "Two panels" | grep -E "$1"
}

# The README's rule for one panel's calibration: its lines from the one
# that starts with ACTION to the first that does not go on.
two_panel_rule() {
    readme_code "Two panels" | awk '/^ACTION/ { rule = 1 } rule { print; if ($0 !~ /\\$/) exit }'
}

# The README's X.org classes per panel, with the machine's adapter's port
# in the place of the README's ttyUSB0.
two_panel_classes() {
    readme_code "Two panels" | awk '/^Section "InputClass"$/ { c = 1 } c { print } /^EndSection$/ { c = 0 }' | sed "s/ttyUSB0/$USB/g"
}

# near_share AT WANT: two "X Y" pairs within 0.5 of each other on both.
near_share() {
    echo "$1 $2" | awk '{ dx = $1 - $3; dy = $2 - $4; exit !(dx < 0.5 && dx > -0.5 && dy < 0.5 && dy > -0.5) }'
}

# libinput_at NODE: where libinput's consumer put NODE's last touch, "X Y"
# in per cent of the screen ("NODE TOUCH_DOWN +T SLOT (SEAT_SLOT) X/Y ...").
libinput_at() {
    consumer_output libinput | awk -v node="${1##*/}" '{ sub(/^-/, "", $1) } $1 == node && $2 == "TOUCH_DOWN"' |
        tail -n 1 | sed -En 's|.*\([0-9]+\) +(-?[0-9.]+)/ *(-?[0-9.]+) \(.*|\1 \2|p'
}

# libinput_touch CONTEXT PORT OTHER X Y: touch_panel's touch, and the
# position libinput's consumer gave it, "X Y" on standard output.
libinput_touch() {
    local before
    before=$(touches_of libinput)
    touch_panel "$1" "$2" "$3" "$4" "$5" >&2 || return 1
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ "$(touches_of libinput)" -gt "$before" ]' ||
        { bad "$1: libinput did not get $2's touch at $4 $5"; return 1; }
    libinput_at "$(port_node "$2")"
}

# panels_x CONTEXT: the README's classes per panel, X started again with
# them: a touch on each panel lands on its half of X's 800x600 screen (the
# package's class of all panels keeps the identity matrix).
panels_x() {
    local conf=/etc/X11/xorg.conf.d/61-zarvonix-panels.conf port want at try rx
    two_panel_classes >"$conf"
    if ! grep -q "MatchTag *\"zarvonix-$S1\"" "$conf" || ! grep -q "MatchTag *\"zarvonix-$USB\"" "$conf"; then
        bad "$1: no class per panel in the README: $(shown "$conf")"
        return 1
    fi
    for port in "$S1" "$USB"; do
        udevadm info -q property -n "$(port_node "$port")" | grep -qx "ID_INPUT.tags=zarvonix,zarvonix-$port" ||
            { bad "$1: $port's node has not the tag zarvonix-$port: $(udevadm info -q property -n "$(port_node "$port")" | grep tags)"; return 1; }
    done
    systemctl restart tv-xorg.service tv-xinput.service
    for port in "$S1" "$USB"; do
        wait_until 300 has_open tv-xorg.service "$(port_node "$port")" ||
            { bad "$1: the X server started again does not have $port's node open"; return 1; }
    done
    for port in "$S1" "$USB"; do
        case $port in
            "$S1") want=0 ;;
            *) want=400 ;;
        esac
        # The client on the root window may connect after the server has
        # the nodes: a touch it missed is tried again, a little aside.
        for try in 1 2 3 4 5; do
            rx=$((2000 + try * 10))
            at=$(x_touch_root)
            touch_panel "$1, X" "$port" "" "$rx" 2048 || return 1
            # shellcheck disable=SC2016 # expanded by eval, at each try
            wait_until 50 eval '[ "$(x_touch_root)" != "$at" ]' && break
        done
        want=$(awk -v rx="$rx" -v off="$want" -v max="$TOUCH_MAX" 'BEGIN { printf "%.2f/%.2f\n", off + 0.5 * rx / max * 800, 2048 / max * 600 }')
        at=$(x_touch_root)
        near "$at" "$want" || bad "$1: X put the touch on $port's panel at '$at', expected about $want"
        figure "$1: X put $port's touch at raw $rx 2048 at $at (expected $want)"
    done
}

# panels_calibrated CONTEXT: the README's rule for the calibration of the
# ttyS1 panel, applied as it says: libinput turns that panel's touches by
# 180 degrees and leaves the other panel's as they are.
panels_calibrated() {
    local calibration=/etc/udev/rules.d/71-zarvonix-calibration-ttyS1.rules made node at want
    grep -qF "\`$calibration\`" /tv/README.md || { bad "$1: the README names no $calibration"; return 1; }
    two_panel_rule >"$calibration"
    if ! grep -qF 'ATTRS{phys}=="ttyS1/serio0/input0"' "$calibration" || ! grep -q 'ENV{LIBINPUT_CALIBRATION_MATRIX}="-1 0 1 0 -1 1"' "$calibration"; then
        bad "$1: no port's calibration rule in the README: $(shown "$calibration")"
        return 1
    fi
    # The node's number may come again; its input device's never does.
    # shellcheck disable=SC2034 # read by the eval below
    made=$(panel_device "$S1")
    udevadm control --reload
    systemctl restart "trelvin@$S1.service"
    expect_active "$1" "$UNIT" || return 1
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval 'at=$(panel_device "$S1") && [ "$at" != "$made" ]' || { bad "$1: no new node on $S1"; return 1; }
    panel_follows "$1" "$S1" || return 1
    node=$(port_node "$S1")
    udevadm info -q property -n "$node" | grep -qx 'LIBINPUT_CALIBRATION_MATRIX=-1 0 1 0 -1 1' ||
        bad "$1: $S1's node has not the matrix: $(udevadm info -q property -n "$node" | grep CALIBRATION)"
    udevadm info -q property -n "$(port_node "$USB")" | grep -q '^LIBINPUT_CALIBRATION_MATRIX=' &&
        bad "$1: $USB's node has a matrix too"
    wait_until 300 has_open tv-libinput.service "$node" || { bad "$1: libinput does not have $S1's node open"; return 1; }
    at=$(libinput_touch "$1" "$S1" "$USB" 1000 500) || return 1
    want=$(awk -v max="$TOUCH_MAX" 'BEGIN { printf "%.2f %.2f\n", (1 - 1000 / max) * 100, (1 - 500 / max) * 100 }')
    near_share "$at" "$want" || bad "$1: libinput put $S1's touch at raw 1000 500 at '$at', expected about $want"
    figure "$1: libinput put $S1's touch at raw 1000 500 at $at (expected $want)"
    at=$(libinput_touch "$1" "$USB" "$S1" 1000 500) || return 1
    want=$(awk -v max="$TOUCH_MAX" 'BEGIN { printf "%.2f %.2f\n", 1000 / max * 100, 500 / max * 100 }')
    near_share "$at" "$want" || bad "$1: libinput put $USB's touch at raw 1000 500 at '$at', expected about $want"
}

# panels_by_name CONTEXT: tslib given ttyS1's name and Qt's evdev handler
# given the adapter's, as the README writes them: each gets its panel's
# touch and not the other's.
panels_by_name() {
    local ts qt ts_pid qt_pid
    ts=$(two_panel_lines '^TSLIB_TSDEVICE=')
    qt=$(two_panel_lines '^QT_QPA_GENERIC_PLUGINS=evdevtouch:' | sed "s/ttyUSB0/$USB/")
    [ "$ts" = "TSLIB_TSDEVICE=/dev/input/Zarvonix-$S1" ] || { bad "$1: the README's tslib line is '$ts'"; return 1; }
    [ "$qt" = "QT_QPA_GENERIC_PLUGINS=evdevtouch:/dev/input/Zarvonix-$USB" ] || { bad "$1: the README's Qt line is '$qt'"; return 1; }
    env "$ts" stdbuf -oL ts_print >"$W/ts.out" 2>&1 &
    ts_pid=$!
    track "$ts_pid"
    qt_pid=
    if [ "${QT_PROGRAM:-}" != missing ]; then
        env QT_QPA_PLATFORM=offscreen "$qt" /usr/local/bin/tv-qttouch >"$W/qt.out" 2>&1 &
        qt_pid=$!
        track "$qt_pid"
        wait_until 300 grep -q '^shown ' "$W/qt.out" || bad "$1: tv-qttouch did not show its window: $(shown "$W/qt.out")"
        wait_until 300 has_pid_open "$qt_pid" "$(port_node "$USB")" || bad "$1: Qt's handler did not open $USB's node"
    fi
    wait_until 300 has_pid_open "$ts_pid" "$(port_node "$S1")" || bad "$1: ts_print did not open $S1's node"
    touch_panel "$1" "$S1" "$USB" 1200 600
    touch_panel "$1" "$USB" "$S1" 1300 700
    wait_until 100 grep -q '^touch ' "$W/qt.out" 2>/dev/null
    kill "$ts_pid" $qt_pid 2>/dev/null
    wait "$ts_pid" $qt_pid 2>/dev/null
    [ "$(awk '$1 ~ /^[0-9]+\.[0-9]+:$/ && $4 > 0 { n++ } END { print n + 0 }' "$W/ts.out")" = 1 ] ||
        bad "$1: ts_print on $S1's name did not get one touch: $(shown "$W/ts.out")"
    [ -z "$qt_pid" ] || [ "$(grep -c '^touch ' "$W/qt.out")" = 1 ] ||
        bad "$1: Qt on $USB's name did not get one touch: $(shown "$W/qt.out")"
}

# The README's copies per port are made before the panels are there; the
# machine's program goes in place of the example's, as for the other
# consumers of the example unit.
consumers_two_panels_case_setup() {
    local port copy
    hotplug_case_setup
    readme_panel_setup | sed '/^done$/q' >"$W/copies.sh"
    grep -q '^for port in ttyS1 ttyUSB0 ttyUSB1; do$' "$W/copies.sh" ||
        { bad "no copies per port for ttyS1, ttyUSB0 and ttyUSB1 in the README: $(shown "$W/copies.sh")"; return; }
    sh -e "$W/copies.sh" >"$W/setup.out" 2>&1 || { bad "the README's copies failed: $(shown "$W/setup.out")"; return; }
    for port in ttyS1 ttyUSB0 ttyUSB1; do
        copy=/etc/systemd/system/zarvonix-panel-$port@.service
        sed -i 's|^ExecStart=/usr/local/bin/touch-consumer |ExecStart=/usr/local/bin/tv-touchread |' "$copy"
        grep -q "^ExecStart=/usr/local/bin/tv-touchread /dev/input/Zarvonix-$port\$" "$copy" ||
            bad "the README's copy for $port reads no /dev/input/Zarvonix-$port: $(shown "$copy")"
    done
}

# skipped UNIT: UNIT ran its condition, which failed.
skipped() {
    unit_state_is "$1" inactive && [ "$(unit_prop "$1" Result)" = exec-condition ]
}

# not_for_other CONTEXT PORT OTHER: OTHER's copy skipped PORT's node.
not_for_other() {
    local instance
    instance=$(node_unit "zarvonix-panel-$3@.service" "$(port_node "$2")")
    if ! wait_until 100 skipped "$instance"; then
        bad "$1: $instance for $2's node is $(unit_prop "$instance" ActiveState) ($(unit_prop "$instance" Result)), not skipped"
    fi
}

# both_panels_held: the adapter plugged in (ADAPTER_DEV its USB device)
# and both panels' units active; S1 and USB the two ports' names.
both_panels_held() {
    ADAPTER_DEV=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return 1; }
    S1=ttyS1
    echo 1 >"$ADAPTER_DEV/authorized"
    expect_active "plugged" "$ADAPTER_UNIT" || return 1
    USB=$(readlink -f "/dev/$ADAPTER_NAME")
    USB=${USB#/dev/}
    systemctl start "$UNIT"
    expect_active "both" "$UNIT"
}

consumers_two_panels_case() {
    local i level port instance
    both_panels_held || return
    [ "$USB" = ttyUSB0 ] || { bad "the adapter is $USB, the README's set-up names ttyUSB0"; return; }
    # The rest of the README's lines, with both panels' nodes there.
    readme_panel_setup | sed '1,/^done$/d' >"$W/enable.sh"
    sh -e "$W/enable.sh" >"$W/enable.out" 2>&1 || { bad "the README's lines failed: $(shown "$W/enable.out")"; return; }
    both_touched "both panels" 0 || { journal_on_failure "$UNIT" "$ADAPTER_UNIT" 'zarvonix-panel-*'; return; }
    not_for_other "both panels" "$S1" "$USB"
    not_for_other "both panels" "$USB" "$S1"
    two_state "both panels"
    panels_by_name "each panel's name"
    panels_x "X's class per panel"
    panels_calibrated "ttyS1's calibration"
    both_touched "ttyS1 calibrated" 1 || { journal_on_failure "$UNIT" "$ADAPTER_UNIT" 'zarvonix-panel-*'; return; }

    # The freezer's level: at the devices' level the USB adapter is hung up
    # and comes back as a new device, whose port's name need not be the
    # one before.
    echo 1 >/sys/module/suspend/parameters/pm_test_delay || { bad "no pm_test_delay"; return; }
    level=freezer
    for i in 2 3; do
        echo "$level" >/sys/power/pm_test || { bad "suspend $i: pm_test $level refused"; break; }
        echo freeze >/sys/power/state 2>"$W/state.err" || { bad "suspend $i ($level): $(shown "$W/state.err")"; break; }
        both_touched "suspend $i ($level)" "$i" || break
        two_state "suspend $i ($level)"
    done
    echo none >/sys/power/pm_test

    instance=$(panel_unit "$USB")
    echo 0 >"$ADAPTER_DEV/authorized"
    wait_until 100 unit_state_is "$ADAPTER_UNIT" inactive ||
        bad "unplugged: $ADAPTER_UNIT is $(unit_prop "$ADAPTER_UNIT" ActiveState)"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ ! -e "/dev/input/Zarvonix-$USB" ] && [ ! -L "/dev/input/Zarvonix-$USB" ]' ||
        bad "unplugged: /dev/input/Zarvonix-$USB is still there"
    wait_until 100 unit_state_is "$instance" inactive ||
        bad "unplugged: $instance is $(unit_prop "$instance" ActiveState)"
    panel_follows "unplugged" "$S1" && touch_panel "unplugged" "$S1" "" 2900 2950
    two_state "adapter unplugged"
    echo 1 >"$ADAPTER_DEV/authorized"
    expect_active "plugged again" "$ADAPTER_UNIT" || return
    both_touched "plugged again" 7
    two_state "adapter plugged again"

    # The devices' level hangs the adapter up while its port is open, and
    # it comes back as a new device, under the port's name the kernel gives
    # it then: its node's name follows that name, and with the README's
    # copy for the next name, the panel has its consumer under either name.
    if echo devices >/sys/power/pm_test && echo freeze >/sys/power/state 2>"$W/state.err"; then
        expect_active "after the devices' suspend" "$ADAPTER_UNIT"
        port=$(readlink -f "/dev/$ADAPTER_NAME")
        port=${port#/dev/}
        figure "after the devices' suspend the adapter is $port (was $USB)"
        USB=$port
        if panel_follows "after the devices' suspend" "$S1" && panel_follows "after the devices' suspend" "$port"; then
            touch_panel "after the devices' suspend" "$S1" "$port" 2910 2960
            touch_panel "after the devices' suspend" "$port" "$S1" 2920 2970
        fi
        two_state "after the devices' suspend"
    else
        bad "the devices' suspend: $(shown "$W/state.err")"
    fi
    echo none >/sys/power/pm_test
    journal_on_failure "$UNIT" "$ADAPTER_UNIT" 'zarvonix-panel-*'
}

consumers_two_panels_case_finish() {
    systemctl disable zarvonix-panel-ttyS1@.service zarvonix-panel-ttyUSB0@.service zarvonix-panel-ttyUSB1@.service >/dev/null 2>&1
    systemctl stop 'zarvonix-panel-*' >/dev/null 2>&1
    rm -f "$RULE" /etc/systemd/system/zarvonix-panel-*@.service /etc/udev/rules.d/71-zarvonix-calibration-ttyS1.rules /etc/X11/xorg.conf.d/61-zarvonix-panels.conf
    systemctl daemon-reload
    udevadm control --reload
}

boot 8
register consumers-vox-two-panels consumers_two_panels_case
