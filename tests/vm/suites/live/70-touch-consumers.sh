# shellcheck shell=dash
# Touch that reaches the consumers after every suspend and replug. Every
# stack the README names, each set up as the README says and all running
# at once: libinput on the udev seat (libinput debug-events, a unit of its
# own); a program that opens the link once and never again (tv-touchread,
# through the example unit zarvonix-consumer@.service, an instance for each
# node); tslib's ts_print with TSLIB_TSDEVICE (the example unit again, as
# zarvonix-tslib@.service);
# X.org (Xorg with the dummy video driver and the libinput driver, the
# README's InputClass, an XI2 client on the root window, xinput test-xi2);
# the tree's Qt program (tv-qttouch) with Qt's libinput plugin on offscreen
# (QT_QPA_GENERIC_PLUGINS=libinput) and on linuxfb over the kernel's vfb
# (no set-up), and with Qt's evdev touch handler, on linuxfb without a
# device (QT_QPA_FB_NO_LIBINPUT=1) and given the link through the example
# unit (QT_QPA_GENERIC_PLUGINS=evdevtouch:/dev/input/Zarvonix). Those
# through the example unit run as it is shipped, sandboxed, and write to
# the journal; for each new node the case shows how long after udev had it
# the example unit's program had it open. From the sixth boot on the stand-in follows the serio ports as the kernel's driver
# does (tv-standin -f): each hold of the line gets a new node, of the
# model's kind (single-touch for TAMB and RIVO, multi-touch for VOX), and a
# touch is injected on request. On the seventh boot the panel is a RIVO,
# then for one restart a TAMB; on the eighth a VOX. Each consumer must get
# the touch at boot, after each suspend through the kernel's PM test
# (freezer and devices in turn) and after each replug of the USB serial
# adapter, unless the README says that its stack gets none from the model
# (then it must get none); the panel's unit keeps its process through the
# suspends; X's log has no error line for the controller's nodes.

CONSUMERS_DIR=/var/lib/tv-consumers
TOUCH_FIFO=/run/tv-standin.touch
STANDIN_LOG=/run/tv-standin.log
EXAMPLE_CONSUMER=/usr/share/doc/trelvin/examples/zarvonix-consumer@.service
XORG_LOG=/var/log/Xorg.0.log
# The consumers, NAME:UNIT: the unit whose process has the node open (for
# X.org the server's; its client, tv-xinput.service, writes the log; for a
# template, its instance of the node).
CONSUMERS="libinput:tv-libinput.service fixed:zarvonix-consumer@.service tslib:zarvonix-tslib@.service
xorg:tv-xorg.service"
QT_CONSUMERS="qt-offscreen:tv-qt-offscreen.service qt-linuxfb:tv-qt-linuxfb.service
qt-evdev:tv-qt-evdev.service qt-evdev-link:zarvonix-qt-evdev@.service"
# Without the tree's Qt program (the host had no Qt 5 to build it with) the
# Qt stacks are left out, which ctest's live_qt_program reports.
[ "${QT_PROGRAM:-}" = missing ] || CONSUMERS="$CONSUMERS $QT_CONSUMERS"
# The consumers from the example unit, which stop with the node.
LINKED_CONSUMERS="zarvonix-consumer@.service zarvonix-tslib@.service"
[ "${QT_PROGRAM:-}" = missing ] || LINKED_CONSUMERS="$LINKED_CONSUMERS zarvonix-qt-evdev@.service"
# Suspends of the RIVO and the VOX panel (run-vm --full: the soak's).
SUSPENDS=20
VOX_SUSPENDS=4
if [ "$FULL" = 1 ]; then
    SUSPENDS=100
    VOX_SUSPENDS=100
fi

# touchless NAME MODEL: the README says that NAME's stack gets no touch
# from MODEL's node.
touchless() {
    case $1:$2 in
        qt-evdev:TAMB | qt-evdev:RIVO | qt-evdev-link:TAMB | qt-evdev-link:RIVO) return 0 ;;
    esac
    return 1
}

# The models of the panel: from the conf file of the unit's port.
panel_model() {
    sed -n 's/^MODE=//p' /etc/trelvin/ttyS1.conf
}

consumer_log() {
    echo "$CONSUMERS_DIR/$1.log"
}

# node_unit UNIT [NODE]: UNIT, or for a template its instance of NODE (by
# default the stand-in's node now), named after the node's sysfs path as
# systemd names it from the package rule's SYSTEMD_WANTS.
node_unit() {
    local node=${2:-$(standin_node)}
    case $1 in
        *@.service) echo "${1%@.service}@$(systemd-escape -p "$(readlink -f "/sys/class/input/${node##*/}")").service" ;;
        *) echo "$1" ;;
    esac
}

# instances UNIT...: journalctl's patterns for the units, all the instances
# of a template.
instances() {
    local name
    for name in "$@"; do
        case $name in
            *@.service) echo "${name%@.service}@*" ;;
            *) echo "$name" ;;
        esac
    done
}

# consumer_output NAME: what consumer NAME has written on this boot: the
# log file of a unit of the machine's own; the journal of those through the
# example unit, whose sandbox leaves them no file to write.
consumer_output() {
    case $1 in
        fixed) journalctl -b -u 'zarvonix-consumer@*' -o cat --no-pager 2>/dev/null ;;
        tslib) journalctl -b -u 'zarvonix-tslib@*' -o cat --no-pager 2>/dev/null ;;
        qt-evdev-link) journalctl -b -u 'zarvonix-qt-evdev@*' -o cat --no-pager 2>/dev/null ;;
        *) cat "$(consumer_log "$1")" 2>/dev/null ;;
    esac
}

# The touches a consumer's output shows: libinput's TOUCH_DOWN events,
# tv-touchread's and tv-qttouch's "touch X Y" lines, ts_print's samples
# with a pressure, xinput's TouchBegin events of the master device (the
# slave's own come as well).
touches_of() {
    case $1 in
        libinput) consumer_output libinput | grep -c ' TOUCH_DOWN ' ;;
        fixed | qt-*) consumer_output "$1" | grep -c '^touch ' ;;
        tslib) consumer_output tslib | awk '$1 ~ /^[0-9]+\.[0-9]+:$/ && $4 > 0 { n++ } END { print n + 0 }' ;;
        xorg) consumer_output xorg | awk '/^EVENT type 18 \(TouchBegin\)/ { t = 1; next } t && $1 == "device:" { if ("(" $2 ")" != $3) n++; t = 0 }
            END { print n + 0 }' ;;
    esac
}

# X's error lines about the controller's nodes (its device's name or an
# input node), and all its error lines. libinput's note that the server
# read an event late ("event processing lagging behind") is an error line
# too, about the machine's load, not the node: left out. So is a node that
# went before X took it up (at a case's end, the clean-up stops the panel's
# unit): "Invalid path" for it and the "Couldn't init device" after, or,
# where it went between X's look at the path and its open, the open's "No
# such file or directory" and the failures to create the device after it.
# Any other reason to fail the open counts.
x_errors() {
    awk 'opening { opening = 0; if (/No such file or directory/) { gone = 1; next } n++ }
        /^\[ *[0-9.]*\] \(EE\)/ {
            if (/event processing lagging behind/) next
            if (/client bug: Invalid path \/dev\/input\//) { gone = 1; next }
            if (/xf86OpenSerial: Cannot open device \/dev\/input\//) { opening = 1; next }
            if (gone && /Failed to create a device for \/dev\/input\//) next
            if (gone && (/Couldn.t init device/ || /PreInit returned 2 for/)) { gone = 0; next }
            gone = 0
            if (/\/dev\/input\// || /stand-in/) n++
        }
        END { print n + opening }' "$XORG_LOG" 2>/dev/null
}
x_all_errors() {
    grep -c '^\[ *[0-9.]*\] (EE)' "$XORG_LOG" 2>/dev/null
}

# expect_no_x_errors CONTEXT: X logged no error for the controller's nodes,
# and, with the README's class, took its option for the controller.
expect_no_x_errors() {
    [ "$(x_errors)" = 0 ] || bad "$1: X logged $(x_errors) errors for the controller's nodes: $(grep '(EE)' "$XORG_LOG" | head -n 4 | tr '\n' '|')"
    if [ "${X_CLASS:-readme}" = readme ]; then
        grep -q "Applying InputClass \"Zarvonix touch\"" "$XORG_LOG" ||
            bad "$1: X did not apply the README's class: $(grep 'InputClass' "$XORG_LOG" | tail -n 4 | tr '\n' '|')"
        grep -q 'Option "CalibrationMatrix"' "$XORG_LOG" ||
            bad "$1: X's log has no CalibrationMatrix option from the README's class"
        grep -q 'Invalid matrix' "$XORG_LOG" && bad "$1: X refused the README's matrix: $(grep 'Invalid matrix' "$XORG_LOG" | head -n 1)"
    fi
}

# open_delay NODE: how soon after the node the example unit's program has
# it open, in milliseconds, from udev's initialization of NODE and from the
# appearance of its device unit (when systemd, and libinput beside it, hear
# of it from udev), to the program's open (the time its "opened NODE at
# USEC" line gives); and of the latter, the part from the device unit to
# the start of the node's instance's wait and the wait itself, up to the
# start of its program. An earlier node of the same name has a line of its
# own: the first line of an open after the node was made counts.
open_delay() {
    local made seen started main instance
    made=$(udevadm info -q property -n "$1" 2>/dev/null | sed -n 's/^USEC_INITIALIZED=//p')
    seen=$(unit_prop "$(systemd-escape -p "$(readlink -f "/sys/class/input/${1##*/}")").device" ActiveEnterTimestampMonotonic)
    instance=$(node_unit zarvonix-consumer@.service "$1")
    started=$(unit_prop "$instance" InactiveExitTimestampMonotonic)
    main=$(unit_prop "$instance" ExecMainStartTimestampMonotonic)
    [ -n "$made" ] && [ "${seen:-0}" != 0 ] || return 1
    wait_until 50 opened_since "$1" "$made" || return 1
    awk -v made="$made" -v seen="$seen" -v started="${started:-0}" -v main="${main:-0}" '{
        printf "%d %d %d %d\n", ($1 - made) / 1000, ($1 - seen) / 1000, (started - seen) / 1000, (main - started) / 1000 }' "$W/opened"
}

# opened_since NODE MADE: the example unit's program has written that it
# opened NODE at or after MADE (microseconds of the monotonic clock); the
# time of that open goes to $W/opened.
opened_since() {
    consumer_output fixed |
        awk -v node="$1" -v made="$2" '
            $1 == "opened" && $2 == node && $3 == "at" && $4 >= made { print $4; found = 1; exit }
            END { exit !found }' >"$W/opened"
}

# open_figures PHASE: the delays of PHASE's nodes, for the INFO line.
open_figures() {
    local file
    file=$CONSUMERS_DIR/open.$(panel_model).$1
    [ -s "$file" ] || { echo "open after the node in $1: no figures"; return; }
    printf 'open after the node in %s, over %d nodes: ' "$1" "$(grep -c . "$file")"
    sort -n -k 1 "$file" | awk '{ d[NR] = $1 } END { printf "after udev had it %d to %d ms (median %d), ", d[1], d[NR], d[int((NR + 1) / 2)] }'
    sort -n -k 2 "$file" | awk '{ d[NR] = $2 } END { printf "after its device unit %d to %d ms (median %d; ", d[1], d[NR], d[int((NR + 1) / 2)] }'
    sort -n -k 3 "$file" | awk '{ d[NR] = $3 } END { printf "to the unit'"'"'s start, median %d ms, ", d[int((NR + 1) / 2)] }'
    sort -n -k 4 "$file" | awk '{ d[NR] = $4 } END { printf "its wait, median %d ms)\n", d[int((NR + 1) / 2)] }'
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

# consumers_journal UNIT: on a failed case, the journal of UNIT and of the
# consumers of the link.
consumers_journal() {
    # shellcheck disable=SC2046,SC2086 # a list of units
    journal_on_failure "$1" $(instances $LINKED_CONSUMERS)
}

# The nodes the stand-in has made so far.
nodes_made() {
    grep -c '^add ' "$STANDIN_LOG" 2>/dev/null
}

# consumers_follow CONTEXT MADE [PHASE]: the stand-in has made its MADE-th
# node and still has it, trelvin has linked it, and every consumer has it
# open; the example unit's delay to open it counts for PHASE.
consumers_follow() {
    local made=$2 node entry svc
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(nodes_made)" -ge "$made" ] && [ -n "$(standin_node)" ]' ||
        { bad "$1: the stand-in made $(nodes_made) nodes, expected $made (now '$(standin_node)')"; return 1; }
    node=$(standin_node)
    wait_until 300 link_is "$node" || { bad "$1: $LINK is $(link_state), expected a link to $node"; return 1; }
    for entry in $CONSUMERS; do
        svc=${entry#*:}
        svc=$(node_unit "$svc" "$node")
        wait_until 300 has_open "$svc" "$node" ||
            { bad "$1: ${entry%%:*} ($svc, $(unit_prop "$svc" ActiveState), process '$(unit_pid "$svc")') does not have $node open"; return 1; }
    done
    [ -z "${3:-}" ] || open_delay "$node" >>"$CONSUMERS_DIR/open.$(panel_model).$3" ||
        bad "$1: no time for the example unit's opening of $node"
}

# touch_all CONTEXT X Y PHASE: one touch at X, Y; each consumer's log
# shows one touch more, which counts for PHASE (boot, suspend, replug), or,
# for a stack that the README says gets no touch from the panel's model,
# none.
touch_all() {
    local entry name before want model
    model=$(panel_model)
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        touches_of "$name" >"$W/$name.before"
    done
    echo "$2 $3" >"$TOUCH_FIFO"
    wait_until 100 grep -q "^touch $2 $3 /dev/input/" "$STANDIN_LOG" ||
        { bad "$1: the stand-in did not inject the touch at $2 $3 ($(grep "^touch $2 $3" "$STANDIN_LOG"))"; return 1; }
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        touchless "$name" "$model" && continue
        before=$(cat "$W/$name.before")
        want=$((before + 1))
        # shellcheck disable=SC2016 # expanded by eval, at each try
        if wait_until 100 eval '[ "$(touches_of "$name")" -ge "$want" ]'; then
            [ "$(touches_of "$name")" = "$want" ] || bad "$1: $name got $(($(touches_of "$name") - before)) touches for one"
            count_touch "$name" "$4"
        else
            bad "$1: $name did not get the touch at $2 $3 (its output ends $(consumer_output "$name" | tail -n 2 | tr '\n' '|'))"
        fi
    done
    # The others have had the touch by now: those the README says get none
    # from this model have had it too, if they got it at all.
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        touchless "$name" "$model" || continue
        [ "$(touches_of "$name")" = "$(cat "$W/$name.before")" ] ||
            bad "$1: $name got a touch from the $model panel, which the README says it gets none from"
    done
}

# count_touch NAME PHASE: one touch more that NAME got in PHASE from the
# panel's model.
count_touch() {
    local file
    file=$CONSUMERS_DIR/$1.$(panel_model).$2.count
    echo $(($(cat "$file" 2>/dev/null || echo 0) + 1)) >"$file"
}

# The touches each consumer got in PHASE out of TOUCHES, and X's errors,
# for the INFO line.
touch_figures() {
    local entry name figures="" model
    model=$(panel_model)
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        figures="$figures${figures:+, }$name $(cat "$CONSUMERS_DIR/$name.$model.$1.count" 2>/dev/null || echo 0)/$2"
        touchless "$name" "$model" && figures="$figures (none expected)"
    done
    echo "$model, touches after $1: $figures; X's errors: $(x_errors) for the controller's nodes, $(x_all_errors) in all"
}

# service NAME DESCRIPTION BODY: a unit of the machine's own, enabled with
# the others at the end of the setup.
service() {
    printf '[Unit]\nDescription=%s\n%s\n[Install]\nWantedBy=multi-user.target\n' "$2" "$3" \
        >"/etc/systemd/system/$1"
}

# The README's X.org class: the section of its text (indented as a code
# block) from 'Section "InputClass"' to 'EndSection'.
readme_x_class() {
    awk '/^    Section "InputClass"$/ { on = 1 } on { print substr($0, 5) } on && /^    EndSection$/ { exit }' /tv/README.md
}

# The stand-in follows the ports from the next boot on, and the consumers
# are installed and enabled.
consumers_setup_case() {
    local svc file entry
    mkdir -p "$CONSUMERS_DIR"
    rm -f "$CONSUMERS_DIR"/*
    service tv-standin.service "stand-in for the controller's event node, following the serio ports" "[Service]
ExecStartPre=/sbin/modprobe uinput
ExecStart=/usr/local/bin/tv-standin -f -n $STANDIN_NODE -t $TOUCH_FIFO
StandardOutput=append:$STANDIN_LOG"
    # libinput: nothing to set up but the program on the udev seat.
    service tv-libinput.service "libinput consumer on the udev seat" "[Service]
ExecStart=/bin/sh -c 'exec stdbuf -oL libinput debug-events >>$(consumer_log libinput) 2>&1'"
    # X.org: a server with the dummy video driver (the machine's screen),
    # and an XI2 client on the root window, which the server delivers every
    # device's events to. X_CLASS=none (live_consumers_vm): no class of
    # ours, Debian's 40-libinput.conf alone, as the README says suffices;
    # otherwise the README's class, with its option, in xorg.conf.d.
    mkdir -p /etc/X11/xorg.conf.d
    if [ "${X_CLASS:-readme}" = none ]; then
        rm -f /etc/X11/xorg.conf.d/60-zarvonix.conf
        grep -q 'MatchIsTouchscreen "on"' /usr/share/X11/xorg.conf.d/40-libinput.conf ||
            bad "Debian's 40-libinput.conf has no touchscreen class: $(shown /usr/share/X11/xorg.conf.d/40-libinput.conf)"
    else
        readme_x_class >/etc/X11/xorg.conf.d/60-zarvonix.conf
        grep -q 'MatchTag *"zarvonix"' /etc/X11/xorg.conf.d/60-zarvonix.conf ||
            bad "no InputClass section with MatchTag \"zarvonix\" in the README: $(shown /etc/X11/xorg.conf.d/60-zarvonix.conf)"
    fi
    cat >/etc/X11/xorg.conf <<'CONF'
Section "Device"
    Identifier "screen card"
    Driver     "dummy"
    VideoRam   16384
EndSection
Section "Screen"
    Identifier "screen"
    Device     "screen card"
    SubSection "Display"
        Modes "800x600"
    EndSubSection
EndSection
CONF
    service tv-xorg.service "X server on the dummy video driver" "[Service]
ExecStart=/usr/bin/Xorg :0 -noreset -nolisten tcp -logfile $XORG_LOG vt7"
    service tv-xinput.service "X client recording the XI2 events on the root window" "Requires=tv-xorg.service
After=tv-xorg.service
[Service]
Environment=DISPLAY=:0
ExecStartPre=/bin/sh -c 'until [ -S /tmp/.X11-unix/X0 ]; do sleep 0.2; done'
ExecStart=/bin/sh -c 'exec stdbuf -oL xinput test-xi2 --root >>$(consumer_log xorg) 2>&1'
Restart=on-failure
RestartSec=1s"
    # Qt: the program alone, with the README's environment; linuxfb on the
    # kernel's virtual frame buffer, the machine's only one (fb0).
    if [ "${QT_PROGRAM:-}" != missing ]; then
        service tv-qt-offscreen.service "Qt program, offscreen, Qt's libinput plugin" "[Service]
Environment=QT_QPA_PLATFORM=offscreen QT_QPA_GENERIC_PLUGINS=libinput
ExecStart=/bin/sh -c 'exec /usr/local/bin/tv-qttouch >>$(consumer_log qt-offscreen) 2>&1'"
        service tv-qt-linuxfb.service "Qt program on linuxfb" "[Service]
ExecStartPre=/sbin/modprobe vfb vfb_enable=1
Environment=QT_QPA_PLATFORM=linuxfb
ExecStart=/bin/sh -c 'exec /usr/local/bin/tv-qttouch >>$(consumer_log qt-linuxfb) 2>&1'"
        # Started once udev has seen the controller's node, as the README
        # says: Qt 5.15's handler, started while the node appears, may take
        # it twice and deliver each of its touches twice.
        service tv-qt-evdev.service "Qt program on linuxfb, Qt's evdev touch handler, no device given" "Wants=dev-input-Zarvonix.device
After=dev-input-Zarvonix.device
[Service]
ExecStartPre=/sbin/modprobe vfb vfb_enable=1
Environment=QT_QPA_PLATFORM=linuxfb QT_QPA_FB_NO_LIBINPUT=1
ExecStart=/bin/sh -c 'exec /usr/local/bin/tv-qttouch >>$(consumer_log qt-evdev) 2>&1'"
    fi
    # Those that open the link once: the example unit with its program
    # line changed, and nothing else.
    for svc in "zarvonix-consumer@.service:/usr/local/bin/tv-touchread $LINK" \
        "zarvonix-tslib@.service:/usr/bin/env TSLIB_TSDEVICE=$LINK stdbuf -oL ts_print" \
        "zarvonix-qt-evdev@.service:/usr/bin/env QT_QPA_PLATFORM=offscreen QT_QPA_GENERIC_PLUGINS=evdevtouch:$LINK /usr/local/bin/tv-qttouch"; do
        case $svc in
            *qt-evdev*) [ "${QT_PROGRAM:-}" != missing ] || continue ;;
        esac
        file=/etc/systemd/system/${svc%%:*}
        sed "s|^ExecStart=.*|ExecStart=${svc#*:}|" "$EXAMPLE_CONSUMER" >"$file"
        [ "$(diff "$EXAMPLE_CONSUMER" "$file" | grep -c '^[<>]')" = 2 ] ||
            bad "$file differs from the example in more than its ExecStart= line"
    done
    systemctl daemon-reload
    for entry in $CONSUMERS tv-xinput.service; do
        systemctl enable "${entry#*:}" >"$W/enable.out" 2>&1 ||
            bad "enabling ${entry#*:} failed: $(shown "$W/enable.out")"
    done
    for svc in $LINKED_CONSUMERS; do
        [ -L "/etc/systemd/system/zarvonix-node@.target.wants/$svc" ] ||
            bad "enabling $svc did not make zarvonix-node@.target want it"
    done
}

# has_abs NODE CODE: NODE's device reports the absolute axis CODE (below
# 64: the last word of sysfs's bitmap).
has_abs() {
    local words last
    words=$(cat "/sys/class/input/${1##*/}/device/capabilities/abs" 2>/dev/null) || return 1
    last=${words##* }
    [ $(((0x$last >> $2) & 1)) = 1 ]
}

# expect_node_kind CONTEXT NODE: the stand-in made the node of the panel's
# model: multi-touch positions (ABS_MT_POSITION_X, 0x35, and _Y, 0x36) for
# VOX, the single-touch axes (ABS_X, ABS_Y) alone for TAMB and RIVO.
expect_node_kind() {
    local model
    model=$(panel_model)
    { has_abs "$2" 0 && has_abs "$2" 1; } || bad "$1: the $model panel's node $2 lacks ABS_X or ABS_Y"
    case $model in
        VOX) { has_abs "$2" 53 && has_abs "$2" 54; } || bad "$1: the VOX panel's node $2 reports no multi-touch positions" ;;
        *) ! has_abs "$2" 53 || bad "$1: the $model panel's node $2 reports multi-touch positions" ;;
    esac
}

# sandboxed_reader UNIT NODE: UNIT's program runs as a user other than root,
# in the input group, without a way to new privileges, under a system call
# filter, with no network of the host's and a read-only root; its devices
# are the input nodes: a shell of root's moved into its control group may
# open NODE but not /dev/kmsg.
sandboxed_reader() {
    local pid input status group root
    pid=$(unit_pid "$1") || { bad "$1 has no process"; return 1; }
    [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/1/ns/net)" ] || bad "$1 has the host's network"
    root=$(awk '$5 == "/" { options = $6 } END { print options }' "/proc/$pid/mountinfo")
    case ,$root, in *,ro,*) ;; *) bad "$1 has / mounted '$root'" ;; esac
    group=/sys/fs/cgroup$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
    # shellcheck disable=SC2016 # expanded by the shell in the group
    sh -c 'echo $$ >"$1/cgroup.procs" && exec 3<"$2"' in_group "$group" "$2" 2>"$W/group.err" ||
        bad "$1's control group ($group) may not open $2: $(shown "$W/group.err")"
    # shellcheck disable=SC2016
    sh -c 'echo $$ >"$1/cgroup.procs" && exec 3</dev/kmsg' in_group "$group" 2>/dev/null &&
        bad "$1's control group ($group) may open /dev/kmsg"
    input=$(getent group input | cut -d: -f3)
    status=$(cat "/proc/$pid/status")
    echo "$status" | awk '$1 == "Uid:" { exit !($2 != 0 && $3 != 0) }' ||
        bad "$1 runs as root: $(echo "$status" | grep '^Uid:')"
    echo "$status" | awk -v gid="$input" '$1 == "Groups:" { for (i = 2; i <= NF; i++) if ($i == gid) found = 1 } END { exit !found }' ||
        bad "$1 is not in the input group ($input): $(echo "$status" | grep '^Groups:')"
    echo "$status" | grep -q '^NoNewPrivs:[[:space:]]*1$' || bad "$1 may gain privileges: $(echo "$status" | grep '^NoNewPrivs:')"
    echo "$status" | grep -q '^Seccomp:[[:space:]]*2$' || bad "$1 has no system call filter: $(echo "$status" | grep '^Seccomp:')"
}

# At boot: the panel's unit has linked the stand-in's node, which the
# package's rule has marked, and every consumer has it open and gets a
# touch (or, where the README says so, none); those through the example
# unit run unprivileged and sandboxed.
consumers_boot_case() {
    local node mark svc target
    expect_active "at boot" "$UNIT" || return
    [ "$(panel_model)" = "$1" ] || { bad "the panel is '$(panel_model)', expected $1"; return; }
    consumers_follow "at boot" 1 boot || { consumers_journal "$UNIT"; return; }
    node=$(standin_node)
    for svc in $LINKED_CONSUMERS; do
        sandboxed_reader "$(node_unit "$svc" "$node")" "$node"
    done
    expect_node_kind "at boot" "$node"
    udevadm info -q property -n "$node" >"$W/props" 2>&1
    # The node of a port's controller is tagged for its port as well.
    for mark in ID_INPUT_TOUCHSCREEN=1 ID_ZARVONIX=1 ID_INPUT.tags=zarvonix,zarvonix-ttyS1; do
        grep -qx "$mark" "$W/props" || bad "the controller's node $node lacks $mark: $(shown "$W/props")"
    done
    [ "$(systemctl show -P SysFSPath dev-input-Zarvonix.device)" = "$(readlink -f "/sys/class/input/${node##*/}")" ] ||
        bad "dev-input-Zarvonix.device is '$(systemctl show -P SysFSPath dev-input-Zarvonix.device)', not $node's"
    target=zarvonix-node@$(systemd-escape -p "$(readlink -f "/sys/class/input/${node##*/}")").target
    unit_state_is "$target" active || bad "$node's target $target is $(unit_prop "$target" ActiveState)"
    # linuxfb's default frame buffer is the kernel's virtual one.
    if [ "${QT_PROGRAM:-}" != missing ]; then
        [ "$(cat /sys/class/graphics/fb0/name 2>/dev/null)" = "Virtual FB" ] ||
            bad "fb0 is '$(cat /sys/class/graphics/fb0/name 2>&1)', not vfb's"
    fi
    # Another vendor's node is left unmarked.
    start_standin other -v 0x1234 || return
    udevadm settle
    udevadm info -q property -n "$(node_of other)" >"$W/other" 2>&1
    grep -Eq '^(ID_ZARVONIX|ID_INPUT.tags|SYSTEMD_WANTS)=' "$W/other" && bad "a node of vendor 0x1234 is marked: $(shown "$W/other")"
    stop_standin other
    touch_all "at boot" 100 200 boot
    expect_no_x_errors "at boot"
    info "$(touch_figures boot 1)"
    info "$(open_figures boot)"
    consumers_journal "$UNIT"
}

# COUNT suspends through the PM test, freezer and devices in turn: the
# panel's unit keeps its process and restarts nothing, and each consumer
# follows the new node and gets a touch after each of them.
consumers_suspend_case() {
    local pid made i level count=$1
    # The clean-up after the case before has stopped it.
    systemctl start "$UNIT"
    expect_active "before the suspends" "$UNIT" || return
    consumers_follow "before the suspends" "$(nodes_made)" || return
    pid=$(unit_pid "$UNIT")
    echo 1 >/sys/module/suspend/parameters/pm_test_delay || { bad "no pm_test_delay"; return; }
    i=1
    while [ "$i" -le "$count" ]; do
        level=freezer
        [ $((i % 2)) = 0 ] && level=devices
        made=$(nodes_made)
        echo "$level" >/sys/power/pm_test || { bad "suspend $i: pm_test $level refused"; break; }
        echo freeze >/sys/power/state 2>"$W/state.err" || { bad "suspend $i ($level): $(shown "$W/state.err")"; break; }
        consumers_follow "suspend $i ($level)" $((made + 1)) suspend || break
        [ "$(unit_pid "$UNIT")" = "$pid" ] || { bad "suspend $i ($level): the unit's process is '$(unit_pid "$UNIT")', was $pid"; break; }
        touch_all "suspend $i ($level)" $((1000 + i)) $((2000 + i)) suspend || break
        i=$((i + 1))
    done
    echo none >/sys/power/pm_test
    [ "$(unit_prop "$UNIT" NRestarts)" = 0 ] || bad "the unit restarted $(unit_prop "$UNIT" NRestarts) times"
    expect_no_x_errors "after the suspends"
    info "$(touch_figures suspend "$count")"
    info "$(open_figures suspend)"
    consumers_journal "$UNIT"
}

# readme_consumer_start: the README's systemctl lines that enable the
# example unit and start it for the node that is there.
readme_consumer_start() {
    awk '/^### A program that opens the link only once$/ { on = 1; next } on && /^#/ { exit }
        on && /^    systemctl / { print substr($0, 5) }' /tv/README.md
}

# A consumer enabled while the node is there, with the README's lines:
# tslib's, disabled and stopped, then enabled and started by them again,
# has the node open and gets the touch.
consumers_enable_case() {
    local node svc lines
    systemctl start "$UNIT"
    expect_active "before" "$UNIT" || return
    consumers_follow "before" "$(nodes_made)" || return
    node=$(standin_node)
    svc=$(node_unit zarvonix-tslib@.service "$node")
    systemctl disable zarvonix-tslib@.service 2>"$W/disable.err" || bad "disabling zarvonix-tslib@.service: $(shown "$W/disable.err")"
    systemctl stop "$svc"
    unit_state_is "$svc" inactive || bad "$svc is $(unit_prop "$svc" ActiveState) after its stop"
    lines=$(readme_consumer_start | sed 's/zarvonix-consumer@/zarvonix-tslib@/g')
    [ "$(echo "$lines" | grep -c 'zarvonix-tslib@')" -ge 1 ] || { bad "no systemctl lines for the example unit in the README"; return; }
    sh -e -c "$lines" >"$W/lines.out" 2>&1 || bad "the README's lines failed: $(shown "$W/lines.out")"
    # No warning either (systemd's of a start with a glob pattern, which a
    # reader takes for a failure).
    grep -qi 'warning\|glob' "$W/lines.out" && bad "the README's lines warned: $(shown "$W/lines.out")"
    consumers_follow "enabled" "$(nodes_made)" || { consumers_journal "$UNIT"; return; }
    [ "$(systemctl is-enabled zarvonix-tslib@.service 2>&1)" = enabled ] ||
        bad "zarvonix-tslib@.service is '$(systemctl is-enabled zarvonix-tslib@.service 2>&1)' after the README's lines"
    # The README's quick-start check, beside the consumers: libinput
    # debug-events on the link prints the touch.
    stdbuf -oL libinput debug-events --device "$LINK" >"$W/debug.out" 2>&1 &
    echo $! >"$W/debug.pid"
    track "$(cat "$W/debug.pid")"
    sleep 2
    touch_all "enabled" 700 800 enable
    sleep 1
    kill "$(cat "$W/debug.pid")" 2>/dev/null
    grep -q ' TOUCH_DOWN ' "$W/debug.out" ||
        bad "libinput debug-events --device $LINK printed no TOUCH_DOWN: $(shown "$W/debug.out")"
    # The position in per cent of the axes (0 to 4095), as the README's
    # calibration reads it: the touch at 700 800 is at about 17.1/19.5.
    grep ' TOUCH_DOWN ' "$W/debug.out" | head -n 1 | grep -oE '[0-9]+\.[0-9]+/[0-9]+\.[0-9]+' | head -n 1 |
        awk -F/ '{ exit !($1 > 16.5 && $1 < 17.7 && $2 > 19 && $2 < 20.1) }' ||
        bad "libinput debug-events gave the touch at 700 800 no per-cent position near 17.1/19.5: $(grep ' TOUCH_DOWN ' "$W/debug.out" | head -n 1)"
    # And libinput list-devices lists the controller's node with the touch
    # capability.
    libinput list-devices >"$W/list.out" 2>&1 || bad "libinput list-devices failed: $(shown "$W/list.out")"
    awk -v node="$(readlink -f "$LINK")" '$1 == "Kernel:" { on = ($2 == node) } on && $1 == "Capabilities:" { print; exit }' \
        "$W/list.out" | grep -qw touch ||
        bad "libinput list-devices shows no touch capability for $(readlink -f "$LINK"): $(shown "$W/list.out")"
    consumers_journal "$UNIT"
}

# calibration_lines PATTERN: the code lines of the README's calibration
# section that match PATTERN, unindented.
calibration_lines() {
    readme_code "Calibrating the panel" | grep -E "$1"
}

# x_touch_root: where X put the last touch on the screen, the root
# window's X/Y of xinput's last TouchBegin event.
x_touch_root() {
    consumer_output xorg | awk '/^EVENT type 18 \(TouchBegin\)/ { t = 1; next }
        t && $1 == "root:" { last = $2; t = 0 } END { print last }'
}

# near AT WANT: two positions "X/Y" (or "X Y") within 3 pixels of each
# other on both axes.
near() {
    echo "$1 $2" | tr '/' ' ' | awk '{ dx = $1 - $3; dy = $2 - $4
        exit !(dx < 3 && dx > -3 && dy < 3 && dy > -3) }'
}

# mapped RAW_X RAW_Y A B C D E F W H: where the matrix puts a touch at the
# stand-in's raw position on a screen of W by H pixels, "X/Y".
mapped() {
    awk -v rx="$1" -v ry="$2" -v a="$3" -v b="$4" -v c="$5" -v d="$6" -v e="$7" -v f="$8" -v w="$9" -v h="${10}" \
        -v max="$TOUCH_MAX" 'BEGIN { x = rx / max; y = ry / max
            printf "%.2f/%.2f\n", (a * x + b * y + c) * w, (d * x + e * y + f) * h }'
}

# The stand-in's axes: 0 to 4095.
TOUCH_MAX=4095

# A matrix tried on the running X as the README's calibration section has
# it: xinput's lines, run as written (DISPLAY set, as in an X session),
# set the nine numbers on the controller's device, list-props shows them,
# and the next touch lands where they put it on X's 800x600 screen (the
# touch before lands where the class's identity matrix does). After a
# restart of the panel's unit X's device of the new node has the class's
# matrix again, as the README says (the try holds until the next node).
consumers_xinput_case() {
    local lines numbers shown want at made
    systemctl start "$UNIT"
    expect_active "before" "$UNIT" || return
    consumers_follow "before" "$(nodes_made)" || return
    lines=$(calibration_lines '^(name=|xinput )')
    echo "$lines" | grep -q '^xinput set-prop ' || { bad "no xinput set-prop line in the README: '$lines'"; return; }
    touch_all "the class's matrix" 600 900 xinput || return
    want=$(mapped 600 900 1 0 0 0 1 0 800 600)
    at=$(x_touch_root)
    near "$at" "$want" || bad "with the class's matrix X put the touch at 600 900 at '$at', expected about $want"
    DISPLAY=:0 sh -e -c "$lines" >"$W/xinput.out" 2>&1 || { bad "the README's xinput lines failed: $(shown "$W/xinput.out")"; return; }
    numbers=$(echo "$lines" | sed -n 's/^xinput set-prop .*"libinput Calibration Matrix" //p')
    [ "$(echo "$numbers" | wc -w)" = 9 ] || { bad "the README's set-prop line gives '$numbers', not nine numbers"; return; }
    shown=$(echo "$numbers" | awk '{ for (i = 1; i <= NF; i++) printf "%s%.6f", (i > 1 ? ", " : ""), $i; print "" }')
    grep -qF -e "$shown" "$W/xinput.out" || bad "xinput list-props does not show the matrix $shown: $(shown "$W/xinput.out")"
    touch_all "the matrix tried" 900 600 xinput || return
    # shellcheck disable=SC2046 # the matrix's numbers, six words
    want=$(mapped 900 600 $(echo "$numbers" | cut -d' ' -f1-6) 800 600)
    at=$(x_touch_root)
    near "$at" "$want" || bad "with the matrix $numbers X put the touch at 900 600 at '$at', expected about $want"
    info "X: the touch at raw 900 600 at $at with the matrix $numbers (expected $want)"
    made=$(nodes_made)
    systemctl restart "$UNIT"
    expect_active "restarted" "$UNIT" || return
    consumers_follow "restarted" $((made + 1)) || return
    DISPLAY=:0 sh -c "$(echo "$lines" | grep -v '^xinput set-prop ')" >"$W/after.out" 2>&1
    grep -qF '1.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 1.000000' "$W/after.out" ||
        bad "after the restart X's device of the new node has not the class's matrix: $(shown "$W/after.out")"
    consumers_journal "$UNIT"
}

# Qt's evdev touch handler given the link, with the README's parameters in
# its environment (and the turns and mirrors the README names, each in its
# place): each is a rule NAME:U,V, where the touch at the shares (x, y) of
# the panel lands at (U, V) of the screen.
QT_TURNS="rotate=180:1-x,1-y rotate=90:1-y,x rotate=270:y,1-x invertx:1-x,y inverty:x,1-y"

# qt_turn_case: the README's line as written, then with each other
# parameter in the place of its rotate=180; a touch comes out turned or
# mirrored as the rule says. Each program's touch is at a raw position of
# its own: the kernel does not repeat an axis's unchanged value, and a
# handler that opened the node after the touch before would not know it.
consumers_qt_turn_case() {
    local line entry param turn out pid size want at rx=1000 ry=500
    [ "${QT_PROGRAM:-}" != missing ] || { info "no Qt program: skipped"; return; }
    systemctl start "$UNIT"
    expect_active "before" "$UNIT" || return
    consumers_follow "before" "$(nodes_made)" || return
    line=$(calibration_lines '^QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS=')
    echo "$line" | grep -q 'rotate=180' || { bad "no QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS line with rotate=180 in the README: '$line'"; return; }
    for entry in $QT_TURNS; do
        param=${entry%%:*}
        turn=${entry#*:}
        out=$W/qt.$param
        # shellcheck disable=SC2086 # the README's assignment, one word
        env QT_QPA_PLATFORM=offscreen QT_QPA_GENERIC_PLUGINS=evdevtouch:"$LINK" ${line%%rotate=180*}$param${line#*rotate=180} \
            /usr/local/bin/tv-qttouch >"$out" 2>&1 &
        pid=$!
        track "$pid"
        wait_until 300 grep -q '^shown ' "$out" || { bad "$param: tv-qttouch did not show its window: $(shown "$out")"; kill "$pid"; continue; }
        # Its handler opens the node as the plugin loads, before the window.
        wait_until 300 has_pid_open "$pid" "$(standin_node)" || { bad "$param: Qt's handler did not open the node"; kill "$pid"; continue; }
        rx=$((rx + 100))
        ry=$((ry + 50))
        echo "$rx $ry" >"$TOUCH_FIFO"
        wait_until 100 grep -q '^touch ' "$out" || { bad "$param: no touch: $(shown "$out")"; kill "$pid"; continue; }
        kill "$pid"
        size=$(sed -n 's/^shown //p' "$out" | head -n 1)
        want=$(echo "$turn $size" | awk -v max="$TOUCH_MAX" -v rx="$rx" -v ry="$ry" '{ x = rx / max; y = ry / max; split($1, r, ",")
            for (i = 1; i <= 2; i++) { e = r[i]; v = (e ~ /x$/) ? x : y; if (e ~ /^1-/) v = 1 - v; u[i] = v }
            printf "%.1f %.1f\n", u[1] * $2, u[2] * $3 }')
        at=$(sed -n 's/^touch //p' "$out" | head -n 1)
        near "$at" "$want" || bad "$param: Qt put the touch at raw $rx $ry at '$at' on $size, expected about $want"
        info "Qt $param: at $at (expected $want)"
    done
    consumers_journal "$UNIT"
}

# has_pid_open PID NODE: process PID has NODE open.
has_pid_open() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
}

# freeze: systemd's control group stops, and runs again by itself after
# two minutes, should the case end before it thaws it (a frozen systemd
# would never end the machine); thaw: it runs again.
freeze() {
    setsid sh -c 'sleep 120; echo 0 >/sys/fs/cgroup/init.scope/cgroup.freeze' </dev/null >/dev/null 2>&1 &
    echo $! >"$W/thaw.pid"
    echo 1 >/sys/fs/cgroup/init.scope/cgroup.freeze
}
thaw() {
    echo 0 >/sys/fs/cgroup/init.scope/cgroup.freeze
    kill "$(cat "$W/thaw.pid")" 2>/dev/null
}

# COUNT suspends with systemd frozen (its control group's freezer) until
# the kernel has made the new node and udev has handled the old node's
# removal and the new node, so that systemd hears of both together: every
# consumer still follows the new node and gets a touch, and the instances
# of the old node have stopped. (One unit bound to the link's device unit
# was left running on the node that had gone.)
consumers_busy_case() {
    local made i old svc count=$1
    systemctl start "$UNIT"
    expect_active "before" "$UNIT" || return
    consumers_follow "before" "$(nodes_made)" || return
    echo 1 >/sys/module/suspend/parameters/pm_test_delay || { bad "no pm_test_delay"; return; }
    echo freezer >/sys/power/pm_test || { bad "pm_test freezer refused"; return; }
    i=1
    while [ "$i" -le "$count" ]; do
        made=$(nodes_made)
        old=$(for svc in $LINKED_CONSUMERS; do node_unit "$svc"; done)
        freeze || { thaw; bad "systemd's control group cannot be frozen"; break; }
        # Nothing here may wait on systemd until it is thawed.
        if ! echo freeze >/sys/power/state 2>"$W/state.err"; then
            thaw
            bad "busy $i: $(shown "$W/state.err")"
            break
        fi
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 300 eval '[ "$(nodes_made)" -gt "$made" ] && [ -n "$(standin_node)" ]'
        udevadm settle --timeout=60
        grep -q '^frozen 1$' /sys/fs/cgroup/init.scope/cgroup.events || { thaw; bad "busy $i: systemd was not frozen"; break; }
        thaw
        consumers_follow "busy $i" $((made + 1)) busy || { consumers_journal "$UNIT"; break; }
        for svc in $old; do
            wait_until 100 unit_state_is "$svc" inactive || bad "busy $i: $svc of the old node is $(unit_prop "$svc" ActiveState)"
        done
        touch_all "busy $i" $((4000 + i)) $((4000 + i)) busy || break
        i=$((i + 1))
    done
    echo none >/sys/power/pm_test
    expect_no_x_errors "after the busy suspends"
    info "$(touch_figures busy "$count")"
    consumers_journal "$UNIT"
}

# touch_libinput CONTEXT X Y: a touch at X, Y reaches libinput, once.
touch_libinput() {
    local before want
    before=$(touches_of libinput)
    want=$((before + 1))
    echo "$2 $3" >"$TOUCH_FIFO"
    wait_until 100 grep -q "^touch $2 $3 /dev/input/" "$STANDIN_LOG" ||
        { bad "$1: the stand-in did not inject the touch at $2 $3"; return 1; }
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ "$(touches_of libinput)" -ge "$want" ]' ||
        { bad "$1: libinput did not get the touch at $2 $3"; return 1; }
    [ "$(touches_of libinput)" = "$want" ] || bad "$1: libinput got $(($(touches_of libinput) - before)) touches for one"
}

# Ten restarts of the panel's unit in a row, as a person may type them
# while looking for a fault: each is taken (systemd refuses none for coming
# too often), links the new node, and a touch reaches libinput. They take
# as long as this machine takes; none waits for a limit to pass. Each waits
# until every consumer has the new node open: a node that went before X
# had opened it would leave an error in X's log, which a later case counts.
consumers_restarts_case() {
    local i made started
    systemctl start "$UNIT"
    expect_active "before the restarts" "$UNIT" || return
    started=$(uptime_seconds)
    i=1
    while [ "$i" -le 10 ]; do
        made=$(nodes_made)
        systemctl restart "$UNIT" 2>"$W/restart.err" ||
            { bad "restart $i: systemctl restart $UNIT failed: $(shown "$W/restart.err")"; break; }
        expect_active "restart $i" "$UNIT" || break
        consumers_follow "restart $i" $((made + 1)) || break
        touch_libinput "restart $i" $((3500 + i)) $((3600 + i)) || break
        i=$((i + 1))
    done
    info "$((i - 1)) of 10 restarts in a row attached and got a touch to libinput, in $(($(uptime_seconds) - started))s"
    journal_on_failure "$UNIT"
}

# The adapter of 40-hotplug.sh, set up the same way.
consumers_rapid_replug_case_setup() {
    hotplug_case_setup
}

# Ten replugs of the USB serial adapter one after the other, as someone
# looking for a loose cable does: each plug starts the adapter's unit,
# which links the new node, and a touch reaches libinput; each unplug
# stops it cleanly.
consumers_rapid_replug_case() {
    local dev i made started
    dev=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return; }
    started=$(uptime_seconds)
    i=1
    while [ "$i" -le 10 ]; do
        echo 0 >"$dev/authorized"
        wait_until 50 adapter_gone || { bad "replug $i: /dev/$ADAPTER_NAME is there before the plug"; break; }
        made=$(nodes_made)
        echo 1 >"$dev/authorized"
        expect_active "replug $i" "$ADAPTER_UNIT" || break
        consumers_follow "replug $i" $((made + 1)) || break
        touch_libinput "replug $i" $((3700 + i)) $((3800 + i)) || break
        echo 0 >"$dev/authorized"
        unplugged "$i" || break
        i=$((i + 1))
    done
    info "$((i - 1)) of 10 replugs in a row attached and got a touch to libinput, in $(($(uptime_seconds) - started))s"
    journal_on_failure "$ADAPTER_UNIT"
}

consumers_rapid_replug_case_finish() {
    rm -f "$RULE"
    udevadm control --reload
}

# The replugs: the adapter of 40-hotplug.sh, set up the same way (its conf
# file is the panel's, with the panel's model).
consumers_replug_case_setup() {
    hotplug_case_setup
}

# One replug: plugged in, the adapter's unit links the new node and each
# consumer gets a touch; unplugged, the consumers of the link have stopped.
consumers_replug_case() {
    local dev n made svc node linked
    dev=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return; }
    n=$(cat "$W/number")
    echo 0 >"$dev/authorized"
    wait_until 50 adapter_gone || { bad "replug $n: /dev/$ADAPTER_NAME is there before the plug"; return; }
    made=$(nodes_made)
    echo 1 >"$dev/authorized"
    expect_active "replug $n" "$ADAPTER_UNIT" || return
    consumers_follow "replug $n" $((made + 1)) replug || { consumers_journal "$ADAPTER_UNIT"; return; }
    node=$(standin_node)
    linked=$(for svc in $LINKED_CONSUMERS; do node_unit "$svc" "$node"; done)
    touch_all "replug $n" $((3000 + n)) $((3000 + n)) replug
    echo 0 >"$dev/authorized"
    unplugged "$n"
    for svc in $linked; do
        wait_until 100 unit_state_is "$svc" inactive ||
            bad "replug $n, unplugged: $svc is $(unit_prop "$svc" ActiveState)"
    done
    consumers_journal "$ADAPTER_UNIT"
}

consumers_replug_case_finish() {
    hotplug_case_finish
    expect_no_x_errors "after the replugs"
    info "$(touch_figures replug "$(cat "$W/count")")"
    info "$(open_figures replug)"
}

# set_panel_model MODEL: the panel's conf file names MODEL.
set_panel_model() {
    sed -i "s/^MODE=.*/MODE=$1/" /etc/trelvin/ttyS1.conf
    [ "$(panel_model)" = "$1" ] || bad "the panel's conf file names '$(panel_model)', not $1"
}

# The panel becomes a TAMB: the unit restarted with the new conf file makes
# the single-touch node again, and each consumer follows it and gets a
# touch.
consumers_tamb_case() {
    local made
    set_panel_model TAMB
    made=$(nodes_made)
    systemctl start "$UNIT"
    expect_active "TAMB" "$UNIT" || return
    consumers_follow "TAMB" $((made + 1)) || { consumers_journal "$UNIT"; return; }
    expect_node_kind "TAMB" "$(standin_node)"
    touch_all "TAMB" 500 600 restart
    expect_no_x_errors "TAMB"
    info "$(touch_figures restart 1)"
    consumers_journal "$UNIT"
}

# The next boot's panel is a VOX.
consumers_vox_case() {
    set_panel_model VOX
}

boot 6
register consumers-setup     consumers_setup_case
boot 7
register consumers-boot      consumers_boot_case RIVO
register consumers-suspend   consumers_suspend_case "$SUSPENDS"
register_cycles consumers-replug 20 100 consumers_replug_case
register consumers-tamb      consumers_tamb_case
register consumers-vox-next  consumers_vox_case
boot 8
register consumers-vox-boot  consumers_boot_case VOX
register consumers-vox-suspend consumers_suspend_case "$VOX_SUSPENDS"
register consumers-vox-busy  consumers_busy_case 3
register consumers-vox-enable consumers_enable_case
register consumers-vox-xinput consumers_xinput_case
register consumers-vox-qt-turn consumers_qt_turn_case
register consumers-vox-restarts consumers_restarts_case
register_cycles consumers-vox-replug 4 100 consumers_replug_case
register consumers-vox-rapid-replug consumers_rapid_replug_case
