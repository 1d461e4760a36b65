# shellcheck shell=dash
# Touch that reaches the consumers after every suspend and replug. Three
# consumers, each set up as the README says: libinput on the udev seat
# (libinput debug-events, a unit of its own), a program that opens the link
# once and never again (tv-touchread, through the example unit
# zarvonix-consumer.service) and tslib's ts_print with TSLIB_TSDEVICE (the
# example unit again, as zarvonix-tslib.service). From the sixth boot on
# the stand-in follows the serio ports as the kernel's driver does
# (tv-standin -f): each hold of the line gets a new node, and a touch is
# injected on request. Each consumer must get the touch at boot, after each
# suspend through the kernel's PM test (freezer and devices in turn) and
# after each replug of the USB serial adapter; the panel's unit keeps its
# process through the suspends.

CONSUMERS_DIR=/var/lib/tv-consumers
TOUCH_FIFO=/run/tv-standin.touch
STANDIN_LOG=/run/tv-standin.log
EXAMPLE_CONSUMER=/usr/share/doc/trelvin/examples/zarvonix-consumer.service
# The units of the consumers and their logs, NAME:UNIT.
CONSUMERS="libinput:tv-libinput.service fixed:zarvonix-consumer.service tslib:zarvonix-tslib.service"
SUSPENDS=20

consumer_log() {
    echo "$CONSUMERS_DIR/$1.log"
}

# The touches a consumer's log shows: libinput's TOUCH_DOWN events,
# tv-touchread's "touch X Y" lines, ts_print's samples with a pressure.
touches_of() {
    local log
    log=$(consumer_log "$1")
    case $1 in
        libinput) grep -c ' TOUCH_DOWN ' "$log" 2>/dev/null ;;
        fixed) grep -c '^touch ' "$log" 2>/dev/null ;;
        tslib) awk '$1 ~ /^[0-9]+\.[0-9]+:$/ && $4 > 0 { n++ } END { print n + 0 }' "$log" 2>/dev/null ;;
    esac
}

# has_open UNIT NODE: UNIT's main process has NODE open (the node that is
# there now: a node that has gone shows as "NODE (deleted)").
has_open() {
    local pid fd
    pid=$(unit_pid "$1") || return 1
    for fd in /proc/"$pid"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
}

# The nodes the stand-in has made so far.
nodes_made() {
    grep -c '^add ' "$STANDIN_LOG" 2>/dev/null
}

# consumers_follow CONTEXT MADE: the stand-in has made its MADE-th node
# and still has it, trelvin has linked it, and every consumer has it open.
consumers_follow() {
    local made=$2 node entry svc
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(nodes_made)" -ge "$made" ] && [ -n "$(standin_node)" ]' ||
        { bad "$1: the stand-in made $(nodes_made) nodes, expected $made (now '$(standin_node)')"; return 1; }
    node=$(standin_node)
    wait_until 300 link_is "$node" || { bad "$1: $LINK is $(link_state), expected a link to $node"; return 1; }
    for entry in $CONSUMERS; do
        svc=${entry#*:}
        wait_until 300 has_open "$svc" "$node" ||
            { bad "$1: ${entry%%:*} ($svc, $(unit_prop "$svc" ActiveState), process '$(unit_pid "$svc")') does not have $node open"; return 1; }
    done
}

# touch_all CONTEXT X Y PHASE: one touch at X, Y; each consumer's log
# shows one touch more, which counts for PHASE (boot, suspend, replug).
touch_all() {
    local entry name before want
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        touches_of "$name" >"$W/$name.before"
    done
    echo "$2 $3" >"$TOUCH_FIFO"
    wait_until 100 grep -q "^touch $2 $3 /dev/input/" "$STANDIN_LOG" ||
        { bad "$1: the stand-in did not inject the touch at $2 $3 ($(grep "^touch $2 $3" "$STANDIN_LOG"))"; return 1; }
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        before=$(cat "$W/$name.before")
        want=$((before + 1))
        # shellcheck disable=SC2016 # expanded by eval, at each try
        if wait_until 100 eval '[ "$(touches_of "$name")" -ge "$want" ]'; then
            [ "$(touches_of "$name")" = "$want" ] || bad "$1: $name got $(($(touches_of "$name") - before)) touches for one"
            count_touch "$name" "$4"
        else
            bad "$1: $name did not get the touch at $2 $3 (its log ends $(tail -n 2 "$(consumer_log "$name")" | tr '\n' '|'))"
        fi
    done
}

# count_touch NAME PHASE: one touch more that NAME got in PHASE.
count_touch() {
    local file=$CONSUMERS_DIR/$1.$2.count
    echo $(($(cat "$file" 2>/dev/null || echo 0) + 1)) >"$file"
}

# The touches each consumer got in PHASE, for the INFO line.
touch_figures() {
    local entry name figures=""
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        figures="$figures${figures:+, }$name $(cat "$CONSUMERS_DIR/$name.$1.count" 2>/dev/null || echo 0)/$2"
    done
    echo "touches after $1: $figures"
}

# The stand-in follows the ports from the next boot on, and the three
# consumers are installed and enabled.
consumers_setup_case() {
    local svc program name file
    mkdir -p "$CONSUMERS_DIR"
    rm -f "$CONSUMERS_DIR"/*
    cat >/etc/systemd/system/tv-standin.service <<UNIT
[Unit]
Description=stand-in for the controller's event node, following the serio ports
[Service]
ExecStartPre=/sbin/modprobe uinput
ExecStart=/usr/local/bin/tv-standin -f -n $STANDIN_NODE -t $TOUCH_FIFO
StandardOutput=append:$STANDIN_LOG
[Install]
WantedBy=multi-user.target
UNIT
    # libinput: nothing to set up but the program on the udev seat.
    cat >/etc/systemd/system/tv-libinput.service <<UNIT
[Unit]
Description=libinput consumer on the udev seat
[Service]
ExecStart=/bin/sh -c 'exec stdbuf -oL libinput debug-events >>$(consumer_log libinput) 2>&1'
[Install]
WantedBy=multi-user.target
UNIT
    # The two that open the link once: the example unit with its program
    # line changed, and nothing else.
    for svc in fixed:zarvonix-consumer.service \
        "tslib:zarvonix-tslib.service:TSLIB_TSDEVICE=$LINK exec stdbuf -oL ts_print"; do
        case $svc in
            fixed:*) program="exec /usr/local/bin/tv-touchread $LINK" ;;
            *) program=${svc#*:*:} ;;
        esac
        name=${svc%%:*}
        file=/etc/systemd/system/$(echo "$svc" | cut -d: -f2)
        sed "s|^ExecStart=.*|ExecStart=/bin/sh -c '$program >>$(consumer_log "$name") 2>\&1'|" \
            "$EXAMPLE_CONSUMER" >"$file"
        [ "$(diff "$EXAMPLE_CONSUMER" "$file" | grep -c '^[<>]')" = 2 ] ||
            bad "$file differs from the example in more than its ExecStart= line"
    done
    systemctl daemon-reload
    systemctl enable tv-libinput.service zarvonix-consumer.service zarvonix-tslib.service >"$W/enable.out" 2>&1 ||
        bad "enabling the consumers failed: $(shown "$W/enable.out")"
    [ -L /etc/systemd/system/dev-input-Zarvonix.device.wants/zarvonix-consumer.service ] ||
        bad "enabling zarvonix-consumer.service did not make dev-input-Zarvonix.device want it"
}

# At boot: the panel's unit has linked the stand-in's node, which the
# package's rule has marked, and every consumer has it open and gets a
# touch.
consumers_boot_case() {
    local node mark
    expect_active "at boot" "$UNIT" || return
    consumers_follow "at boot" 1 || { journal_on_failure "$UNIT" zarvonix-consumer.service zarvonix-tslib.service; return; }
    node=$(standin_node)
    udevadm info -q property -n "$node" >"$W/props" 2>&1
    for mark in ID_INPUT_TOUCHSCREEN=1 ID_ZARVONIX=1 ID_INPUT.tags=zarvonix; do
        grep -qx "$mark" "$W/props" || bad "the controller's node $node lacks $mark: $(shown "$W/props")"
    done
    [ "$(systemctl show -P SysFSPath dev-input-Zarvonix.device)" = "$(readlink -f "/sys/class/input/${node##*/}")" ] ||
        bad "dev-input-Zarvonix.device is '$(systemctl show -P SysFSPath dev-input-Zarvonix.device)', not $node's"
    # Another vendor's node is left unmarked.
    start_standin other -v 0x1234 || return
    udevadm settle
    udevadm info -q property -n "$(node_of other)" >"$W/other" 2>&1
    grep -Eq '^(ID_ZARVONIX|ID_INPUT.tags)=' "$W/other" && bad "a node of vendor 0x1234 is marked: $(shown "$W/other")"
    stop_standin other
    touch_all "at boot" 100 200 boot
    info "$(touch_figures boot 1)"
    journal_on_failure "$UNIT" zarvonix-consumer.service zarvonix-tslib.service
}

# Twenty suspends through the PM test, freezer and devices in turn: the
# panel's unit keeps its process and restarts nothing, and each consumer
# follows the new node and gets a touch after each of them.
consumers_suspend_case() {
    local pid made i level
    # The clean-up after the case before has stopped it.
    systemctl start "$UNIT"
    expect_active "before the suspends" "$UNIT" || return
    consumers_follow "before the suspends" "$(nodes_made)" || return
    pid=$(unit_pid "$UNIT")
    echo 1 >/sys/module/suspend/parameters/pm_test_delay || { bad "no pm_test_delay"; return; }
    i=1
    while [ "$i" -le "$SUSPENDS" ]; do
        level=freezer
        [ $((i % 2)) = 0 ] && level=devices
        made=$(nodes_made)
        echo "$level" >/sys/power/pm_test || { bad "suspend $i: pm_test $level refused"; break; }
        echo freeze >/sys/power/state 2>"$W/state.err" || { bad "suspend $i ($level): $(shown "$W/state.err")"; break; }
        consumers_follow "suspend $i ($level)" $((made + 1)) || break
        [ "$(unit_pid "$UNIT")" = "$pid" ] || { bad "suspend $i ($level): the unit's process is '$(unit_pid "$UNIT")', was $pid"; break; }
        touch_all "suspend $i ($level)" $((1000 + i)) $((2000 + i)) suspend || break
        i=$((i + 1))
    done
    echo none >/sys/power/pm_test
    [ "$(unit_prop "$UNIT" NRestarts)" = 0 ] || bad "the unit restarted $(unit_prop "$UNIT" NRestarts) times"
    info "$(touch_figures suspend "$SUSPENDS")"
    journal_on_failure "$UNIT" zarvonix-consumer.service zarvonix-tslib.service
}

# The replugs: the adapter of 40-hotplug.sh, set up the same way.
consumers_replug_case_setup() {
    hotplug_case_setup
}

# One replug: plugged in, the adapter's unit links the new node and each
# consumer gets a touch; unplugged, the consumers of the link have stopped.
consumers_replug_case() {
    local dev n made entry
    dev=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return; }
    n=$(cat "$W/number")
    echo 0 >"$dev/authorized"
    wait_until 50 adapter_gone || { bad "replug $n: /dev/$ADAPTER_NAME is there before the plug"; return; }
    made=$(nodes_made)
    echo 1 >"$dev/authorized"
    expect_active "replug $n" "$ADAPTER_UNIT" || return
    consumers_follow "replug $n" $((made + 1)) || { journal_on_failure "$ADAPTER_UNIT" zarvonix-consumer.service; return; }
    touch_all "replug $n" $((3000 + n)) $((3000 + n)) replug
    echo 0 >"$dev/authorized"
    unplugged "$n"
    for entry in fixed:zarvonix-consumer.service tslib:zarvonix-tslib.service; do
        wait_until 100 unit_state_is "${entry#*:}" inactive ||
            bad "replug $n, unplugged: ${entry#*:} is $(unit_prop "${entry#*:}" ActiveState)"
    done
    journal_on_failure "$ADAPTER_UNIT" zarvonix-consumer.service zarvonix-tslib.service
}

consumers_replug_case_finish() {
    hotplug_case_finish
    info "$(touch_figures replug "$(cat "$W/count")")"
}

boot 6
register consumers-setup     consumers_setup_case
boot 7
register consumers-boot      consumers_boot_case
register consumers-suspend   consumers_suspend_case
register_cycles consumers-replug 20 20 consumers_replug_case
