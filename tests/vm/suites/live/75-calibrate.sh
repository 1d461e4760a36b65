# shellcheck shell=dash
# trelvin-calibrate as the package installs it, on a panel whose touches a
# known distortion moves (turned, scaled, offset, mirrored), run as the
# README's calibration section has it (and with --fb, and with a slip of
# the finger that must be asked for again): the kernel's
# virtual framebuffer (vfb) shows the targets, the test finds each
# crosshair the program drew by reading the framebuffer and touches the
# raw position that the distortion maps it to, through the stand-in that
# follows the serio ports (a single-touch node for TAMB, multi-touch for
# VOX). libinput on the udev seat, running all along, is the consumer:
# before the calibration its touches land where the distortion puts them,
# after it within 0.5 % of the screen of where they were aimed; tslib's
# ts_print with the pointercal line printed as well, and the node of the
# next attach after a restart of the panel's unit; on the VOX, the
# calibration of one panel by its port (--port ttyS1). Also the
# terminal's targets without a framebuffer, and a node of another vendor
# refused.

CALIBRATE=/usr/sbin/trelvin-calibrate
CAL_FIFO=/run/tv-cal.touch
CAL_NODE=/run/tv-cal.node
CAL_STANDIN_LOG=/run/tv-cal-standin.log
CAL_LIBINPUT_LOG=/run/tv-cal-libinput.log
CAL_RULE=/etc/udev/rules.d/70-zarvonix-calibration.rules
# Each distortion NAME:A,B,C,D,E,F: a touch aimed at (x, y), shares of the
# screen, lands at (A*x + B*y + C, D*x + E*y + F) of the raw axes' range.
CAL_DISTORTIONS="turned-90:0,0.9,0.05,-0.85,0,0.93
turned-180:-0.8,0,0.9,0,-0.88,0.95
mirrored-skewed:-0.9,0.03,0.95,0.02,0.85,0.06"
# Where the touches are aimed for the figures: a grid over the screen.
CAL_AIMS="0.05,0.05 0.5,0.05 0.95,0.05 0.05,0.5 0.5,0.5 0.95,0.5 0.05,0.95 0.5,0.95 0.95,0.95 0.3,0.7 0.7,0.3"
CAL_LIMIT=0.5

# raw_of DISTORTION X Y: the raw position, in the stand-in's 0..4095, that
# a touch aimed at X, Y lands on.
raw_of() {
    echo "$1 $2 $3" | awk -v max="$TOUCH_MAX" '{
        split($1, m, ",")
        x = (m[1] * $2 + m[2] * $3 + m[3]) * max; y = (m[4] * $2 + m[5] * $3 + m[6]) * max
        printf "%d %d\n", x + 0.5, y + 0.5 }'
}

# The stand-in's axes: 0 to 4095 (tvlib's TV_TOUCH_MAX).
TOUCH_MAX=4095

# libinput's last lines about devices and touches, for a message.
libinput_lines() {
    grep -E ' (DEVICE_ADDED|DEVICE_REMOVED|TOUCH_DOWN) ' "$CAL_LIBINPUT_LOG" | tail -n 6 | tr '\n' '|'
}

libinput_touches() {
    grep -c ' TOUCH_DOWN ' "$CAL_LIBINPUT_LOG" 2>/dev/null
}

# inject CONTEXT X Y: one touch at raw X, Y; libinput reports it. Its
# position as libinput's consumer has it, in percent of the screen, on
# standard output.
inject() {
    local before
    before=$(libinput_touches)
    echo "$2 $3" >"$CAL_FIFO"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ "$(libinput_touches)" -gt "$before" ]' ||
        { bad "$1: libinput did not get the touch at $2 $3"; return 1; }
    # "TOUCH_DOWN +T SLOT (SEAT_SLOT) X/Y (Xmm/Ymm)", each of X and Y in
    # percent of the screen, padded to five characters.
    grep ' TOUCH_DOWN ' "$CAL_LIBINPUT_LOG" | tail -n 1 |
        sed -En 's|.*\([0-9]+\) +(-?[0-9.]+)/ *(-?[0-9.]+) \(.*|\1 \2|p'
}

# measure CONTEXT DISTORTION: touches aimed at every point of the grid;
# "LARGEST MEDIAN" of their distances from the aim in percent of the screen
# (the distance across shares of the width and the height).
measure() {
    local aim x y raw got
    : >"$W/distances"
    for aim in $CAL_AIMS; do
        x=${aim%,*}
        y=${aim#*,}
        raw=$(raw_of "$2" "$x" "$y")
        # shellcheck disable=SC2086 # two numbers
        got=$(inject "$1" $raw) || return 1
        [ -n "$got" ] || { bad "$1: no position in libinput's line for the touch at $raw: $(libinput_lines)"; return 1; }
        echo "$got $x $y" | awk '{ dx = $1 - 100 * $3; dy = $2 - 100 * $4; printf "%.3f\n", sqrt(dx * dx + dy * dy) }' \
            >>"$W/distances"
    done
    sort -n "$W/distances" | awk '{ d[NR] = $1 } END { m = NR % 2 ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2; printf "%.2f %.2f\n", d[NR], m }'
}

calibrate_prompts() {
    grep -c 'Touch' "$W/cal.out" 2>/dev/null
}

cal_ended() {
    [ -s "$W/cal.status" ]
}

# The README's command, as its calibration section has it.
readme_command() {
    awk '/^## Calibrating the panel$/ { on = 1 } on && /^    trelvin-calibrate/ { sub(/^    /, ""); print; exit }' /tv/README.md
}

# calibrate CONTEXT DISTORTION SLIP COMMAND...: runs COMMAND and touches
# each target it shows on the framebuffer where the distortion takes a
# touch aimed at it; the first touch on target SLIP (0: none) slips by a
# tenth of the panel. 0 when it ended with status 0, having shown the
# targets, the check point and, after a slip, the slipped target again.
calibrate() {
    local context=$1 distortion=$2 slip=$3 shown=0 cross x y w h raw
    shift 3
    run_bg cal sh -c "exec $* >$W/cal.out" || return 1
    while :; do
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 300 eval 'cal_ended || [ "$(calibrate_prompts)" -gt "$shown" ]' ||
            { bad "$context: trelvin-calibrate showed no target after $shown: $(shown "$W/cal.out")"; return 1; }
        cal_ended && break
        shown=$((shown + 1))
        [ "$shown" -le 10 ] || { bad "$context: more than 10 targets: $(shown "$W/cal.out")"; return 1; }
        cross=$(tv-crosshair /dev/fb0) || { bad "$context: the framebuffer could not be read"; return 1; }
        # shellcheck disable=SC2086 # four words
        set -- $cross
        [ "$1" != none ] || { bad "$context: target $shown is not on the framebuffer"; return 1; }
        x=$1 y=$2 w=$3 h=$4
        raw=$(raw_of "$distortion" "$(echo "$x $w" | awk '{ print ($1 + 0.5) / $2 }')" \
            "$(echo "$y $h" | awk '{ print ($1 + 0.5) / $2 }')")
        [ "$shown" != "$slip" ] || raw=$(echo "$raw" | awk -v max="$TOUCH_MAX" '{ x = $1 + max / 10; if (x > max) x = $1 - max / 10; print int(x), $2 }')
        echo "$raw" >"$CAL_FIFO"
    done
    [ "$(cat "$W/cal.status")" = "exit 0" ] ||
        { bad "$context: trelvin-calibrate ended '$(cat "$W/cal.status")': $(shown "$W/cal.err")"; return 1; }
    if [ "$slip" = 0 ]; then
        [ "$shown" = 5 ] || bad "$context: $shown targets shown, expected 4 and the check point: $(shown "$W/cal.out")"
    else
        [ "$shown" = 6 ] || bad "$context: $shown targets shown, expected 4, the check point and the slip again: $(shown "$W/cal.out")"
        grep -q "^Touch again the crosshair ($slip of 5" "$W/cal.out" ||
            bad "$context: the slipped touch on target $slip was not asked for again: $(shown "$W/cal.out")"
    fi
}

# tslib_check CONTEXT DISTORTION: the pointercal line trelvin-calibrate
# printed, as /etc/pointercal, puts ts_print's touches within the limit of
# their aims, in the 800x600 pixels of the framebuffer.
tslib_check() {
    local line aim x y raw got before
    line=$(sed -n '/^tslib, in \/etc\/pointercal:$/{n;s/^ *//p}' "$W/cal.out")
    [ -n "$line" ] || { bad "$1: no pointercal line printed: $(shown "$W/cal.out")"; return 1; }
    echo "$line" >/etc/pointercal
    run_bg tslib sh -c "TSLIB_TSDEVICE=$LINK exec stdbuf -oL ts_print >$W/tslib.out" || return 1
    sleep 2
    for aim in 0.1,0.1 0.9,0.5 0.4,0.8; do
        x=${aim%,*}
        y=${aim#*,}
        raw=$(raw_of "$2" "$x" "$y")
        before=$(awk '$4 > 0' "$W/tslib.out" | wc -l)
        echo "$raw" >"$CAL_FIFO"
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 100 eval '[ "$(awk '\''$4 > 0'\'' "$W/tslib.out" | wc -l)" -gt "$before" ]' ||
            { bad "$1: ts_print did not get the touch at $raw: $(shown "$W/tslib.out")"; return 1; }
        got=$(awk '$4 > 0 { p = $2 " " $3 } END { print p }' "$W/tslib.out")
        echo "$got $x $y" | awk -v limit="$CAL_LIMIT" '{ dx = ($1 - 800 * $3) / 8; dy = ($2 - 600 * $4) / 6
            exit !(sqrt(dx * dx + dy * dy) <= limit) }' ||
            bad "$1: tslib puts the touch aimed at $x, $y at $got pixels of 800x600 ($line)"
    done
    rm -f /etc/pointercal
}

# node_added_again: libinput's consumer saw the node go and come back.
libinput_added() {
    grep -c ' DEVICE_ADDED .*stand-in' "$CAL_LIBINPUT_LOG" 2>/dev/null
}

# calibrate_case MODEL: the panel becomes a MODEL; for each distortion the
# touches as libinput has them before the calibration and after it.
# port_calibration CONTEXT DISTORTION: one panel's calibration by its
# port, the command the README's section on two panels names: the rule of
# that port alone, matched by the phys of the port's node, and libinput's
# touches within the limit again. The rule of all panels is taken away
# first, so that only the port's rule can put them right.
port_calibration() {
    local rule=/etc/udev/rules.d/71-zarvonix-calibration-ttyS1.rules node added after
    # shellcheck disable=SC2016 # the README's backticks
    tr '\n' ' ' </tv/README.md | grep -qF '`trelvin-calibrate --port ttyS1` writes `'"$rule"'`' ||
        { bad "$1: the README does not name trelvin-calibrate --port ttyS1 and $rule"; return 1; }
    node=$(cat "$CAL_NODE")
    rm -f "$CAL_RULE" "$rule"
    added=$(libinput_added)
    udevadm control --reload
    udevadm trigger --settle --action=remove "/sys/class/input/${node##*/}"
    udevadm trigger --settle --action=add "/sys/class/input/${node##*/}"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(libinput_added)" -gt "$added" ]' || { bad "$1: libinput did not take the node up again"; return 1; }
    added=$(libinput_added)
    calibrate "$1" "$2" 0 "$CALIBRATE" --port ttyS1 || return 1
    [ -s "$rule" ] || { bad "$1: no rule at $rule"; return 1; }
    [ ! -e "$CAL_RULE" ] || bad "$1: $CAL_RULE was written too"
    grep -qF 'ATTRS{phys}=="ttyS1/serio0/input0"' "$rule" || bad "$1: the rule is not matched by the port: $(shown "$rule")"
    udevadm info /dev/input/Zarvonix-ttyS1 | grep -q '^E: LIBINPUT_CALIBRATION_MATRIX=' ||
        bad "$1: udevadm info /dev/input/Zarvonix-ttyS1 shows no LIBINPUT_CALIBRATION_MATRIX"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(libinput_added)" -gt "$added" ]' ||
        { bad "$1: libinput did not take the node up again after the calibration"; return 1; }
    after=$(measure "$1, after" "$2") || return 1
    info "$1: largest and median distance from the aim after it, % of the screen: ${after% *} and ${after#* }"
    echo "${after% *}" | awk -v limit="$CAL_LIMIT" '{ exit !($1 <= limit) }' ||
        bad "$1: a touch lands ${after% *} % of the screen from its aim, above $CAL_LIMIT %: $(libinput_lines)"
    rm -f "$rule"
}

calibrate_case() {
    local model=$1 entry name distortion before after added node
    [ -x "$CALIBRATE" ] || { bad "the package did not install $CALIBRATE"; return; }
    [ "$(readme_command)" = trelvin-calibrate ] || { bad "the README's command is '$(readme_command)'"; return; }
    systemctl stop "$UNIT" tv-standin.service
    modprobe uinput
    lsmod | grep -q '^vfb ' ||
        modprobe vfb vfb_enable=1 videomemorysize=4194304 mode_option=800x600-32 ||
        { bad "the vfb module could not be loaded"; return; }
    rm -f "$CAL_FIFO" "$CAL_STANDIN_LOG" "$CAL_LIBINPUT_LOG" "$CAL_RULE"
    udevadm control --reload
    run_bg standin sh -c "exec /usr/local/bin/tv-standin -f -n $CAL_NODE -t $CAL_FIFO >$CAL_STANDIN_LOG" || return
    wait_until 100 test -p "$CAL_FIFO" || { bad "the stand-in made no touch FIFO"; return; }
    run_bg libinput sh -c "exec stdbuf -oL libinput debug-events >$CAL_LIBINPUT_LOG 2>&1" || return
    sed -i "s/^MODE=.*/MODE=$model/" /etc/trelvin/ttyS1.conf
    systemctl start "$UNIT"
    expect_active "$model" "$UNIT" || return
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ -n "$(cat "$CAL_NODE" 2>/dev/null)" ]' || { bad "$model: the stand-in made no node"; return; }
    node=$(cat "$CAL_NODE")
    wait_until 300 link_is "$node" || { bad "$model: $LINK does not lead to $node"; return; }
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(libinput_added)" -ge 1 ]' ||
        { bad "$model: libinput did not take the node up: $(shown "$CAL_LIBINPUT_LOG")"; return; }
    for entry in $CAL_DISTORTIONS; do
        name=${entry%%:*}
        distortion=${entry#*:}
        # Uncalibrated: no rule, the node taken up again without one.
        if [ -e "$CAL_RULE" ]; then
            rm -f "$CAL_RULE"
            # shellcheck disable=SC2034 # read by the eval below
            added=$(libinput_added)
            udevadm control --reload
            udevadm trigger --settle --action=remove "/sys/class/input/${node##*/}"
            udevadm trigger --settle --action=add "/sys/class/input/${node##*/}"
            # shellcheck disable=SC2016 # expanded by eval, at each try
            wait_until 300 eval '[ "$(libinput_added)" -gt "$added" ]' ||
                { bad "$model, $name: libinput did not take the node up again"; return; }
        fi
        before=$(measure "$model, $name, before" "$distortion") || return
        # shellcheck disable=SC2034 # read by the eval below
        added=$(libinput_added)
        # The README's command as written; once with the framebuffer
        # named, once with a slip of the finger.
        case $name in
            turned-180) calibrate "$model, $name" "$distortion" 0 "$(readme_command)" --fb /dev/fb0 || return ;;
            mirrored-skewed) calibrate "$model, $name" "$distortion" 3 "$(readme_command)" || return ;;
            *) calibrate "$model, $name" "$distortion" 0 "$(readme_command)" || return ;;
        esac
        [ -s "$CAL_RULE" ] || { bad "$model, $name: no rule at $CAL_RULE"; return; }
        [ "$(stat -c %a "$CAL_RULE")" = 644 ] || bad "$model, $name: the rule's mode is $(stat -c %a "$CAL_RULE")"
        udevadm info "$LINK" | grep -q '^E: LIBINPUT_CALIBRATION_MATRIX=' ||
            bad "$model, $name: udevadm info $LINK shows no LIBINPUT_CALIBRATION_MATRIX: $(udevadm info "$LINK" | tr '\n' ' ')"
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 300 eval '[ "$(libinput_added)" -gt "$added" ]' ||
            { bad "$model, $name: libinput did not take the node up again after the calibration"; return; }
        after=$(measure "$model, $name, after" "$distortion") || return
        info "$model, $name: largest and median distance from the aim, % of the screen: before ${before% *} and ${before#* }, after ${after% *} and ${after#* } ($(sed -n 's/.*MATRIX}="\(.*\)"/\1/p' "$CAL_RULE"))"
        echo "${after% *}" | awk -v limit="$CAL_LIMIT" '{ exit !($1 <= limit) }' ||
            bad "$model, $name: after the calibration a touch lands ${after% *} % of the screen from its aim, above $CAL_LIMIT %: $(libinput_lines)"
        [ "$model:$name" != TAMB:turned-90 ] || tslib_check "$model, $name, tslib" "$distortion"
    done
    # The node of the next attach carries the last matrix as well.
    # shellcheck disable=SC2034 # read by the eval below
    added=$(libinput_added)
    systemctl restart "$UNIT"
    expect_active "$model, restarted" "$UNIT" || return
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(libinput_added)" -gt "$added" ] && [ -n "$(cat "$CAL_NODE" 2>/dev/null)" ] && link_is "$(cat "$CAL_NODE")"' ||
        { bad "$model, restarted: libinput did not take the new node up: $(libinput_lines)"; return; }
    after=$(measure "$model, restarted" "$distortion") || return
    info "$model, the next attach's node, $name: largest and median ${after% *} and ${after#* }"
    echo "${after% *}" | awk -v limit="$CAL_LIMIT" '{ exit !($1 <= limit) }' ||
        bad "$model, restarted: a touch lands ${after% *} % of the screen from its aim, above $CAL_LIMIT %: $(libinput_lines)"
    [ "$model" != VOX ] || port_calibration "$model, by its port" "$distortion"
    [ "$(grep -c . "$W/cal.err" 2>/dev/null)" = 0 ] || bad "$model: trelvin-calibrate wrote to standard error: $(shown "$W/cal.err")"
}

# Without a framebuffer: the terminal names the picture's corners, and
# --print writes nothing. A node of another vendor behind the port's name
# is refused, with nothing written.
calibrate_terminal_case() {
    local node status=0 raw corner asked=0 distortion=-1,0,1,0,1,0
    systemctl stop "$UNIT" tv-standin.service
    modprobe -r vfb 2>/dev/null
    [ ! -e /dev/fb0 ] || { bad "a framebuffer /dev/fb0 is there without vfb"; return; }
    modprobe uinput
    rm -f "$CAL_FIFO" "$CAL_RULE" "$CAL_NODE"
    run_bg standin sh -c "exec /usr/local/bin/tv-standin -f -n $CAL_NODE -t $CAL_FIFO >$CAL_STANDIN_LOG" || return
    wait_until 100 test -p "$CAL_FIFO" || { bad "the stand-in made no touch FIFO"; return; }
    sed -i "s/^MODE=.*/MODE=TAMB/" /etc/trelvin/ttyS1.conf
    systemctl start "$UNIT"
    expect_active "terminal" "$UNIT" || return
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ -n "$(cat "$CAL_NODE" 2>/dev/null)" ] && link_is "$(cat "$CAL_NODE")"' ||
        { bad "terminal: no node linked"; return; }
    run_bg cal sh -c "exec $CALIBRATE --print --timeout 60 >$W/cal.out" || return
    # The corners in the order the program asks for them, then the check
    # point halfway across and a quarter of the way down; mirrored.
    for corner in "0 0" "1 0" "1 1" "0 1" "0.5 0.25"; do
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 300 eval '[ "$(calibrate_prompts)" -gt "$asked" ]' ||
            { bad "terminal: no prompt after $asked: $(shown "$W/cal.out"), $(shown "$W/cal.err"), $(tail -n 3 "$CAL_STANDIN_LOG" | tr '\n' '|')"; return; }
        asked=$((asked + 1))
        # shellcheck disable=SC2086 # two numbers
        raw=$(raw_of "$distortion" $corner)
        echo "$raw" >"$CAL_FIFO"
    done
    wait_until 300 cal_ended || { bad "terminal: trelvin-calibrate did not end"; return; }
    [ "$(cat "$W/cal.status")" = "exit 0" ] || bad "terminal: ended '$(cat "$W/cal.status")': $(shown "$W/cal.err")"
    grep -q '^Touch the top left corner of the picture (1 of 5)' "$W/cal.out" || bad "terminal: no corner asked for: $(shown "$W/cal.out")"
    grep -q 'LIBINPUT_CALIBRATION_MATRIX}="-1 0 1 0 1 0"$' "$W/cal.out" ||
        bad "terminal: the matrix printed is not the mirror's: $(shown "$W/cal.out")"
    grep -q 'needs the screen.s size' "$W/cal.out" || bad "terminal: the tslib line claims a screen size: $(shown "$W/cal.out")"
    [ ! -e "$CAL_RULE" ] || bad "terminal: --print wrote $CAL_RULE"

    # Another vendor's node behind a port's name.
    run_bg other sh -c "exec /usr/local/bin/tv-standin -v 0x1234 >$W/other.node" || return
    wait_until 100 test -s "$W/other.node" || { bad "no node of vendor 0x1234"; return; }
    node=$(cat "$W/other.node")
    ln -sf "$node" /dev/input/Zarvonix-other
    "$CALIBRATE" --port other >"$W/other.out" 2>"$W/other.err" || status=$?
    rm -f /dev/input/Zarvonix-other
    [ "$status" = 1 ] || bad "another vendor's node: status $status, expected 1"
    [ "$(cat "$W/other.err")" = "trelvin-calibrate : /dev/input/Zarvonix-other is not the controller's event node" ] ||
        bad "another vendor's node: $(shown "$W/other.err")"
    [ ! -e /etc/udev/rules.d/71-zarvonix-calibration-other.rules ] || bad "another vendor's node: a rule was written"
}

boot 9
register calibrate-terminal calibrate_terminal_case
register calibrate-tamb     calibrate_case TAMB
register calibrate-vox      calibrate_case VOX
