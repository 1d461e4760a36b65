# shellcheck shell=dash
# Two panels under Weston, each on an output of its own: the VOX panel on
# ttyS1 and a second one on the USB serial adapter of 40-hotplug.sh, the
# machine's virtio GPU with two outputs (Virtual-1, Virtual-2). The README's
# "Two panels" section gives a rule per port that sets WL_OUTPUT on the
# port's node and the udevadm lines that apply it; Weston 10 (its DRM back
# end, the pixman renderer, as root on the machine's active VT) must then
# log, for each panel's node, that it associated it with that panel's
# output as udev named it (before the rule it must name none), and a touch
# amid each panel must reach a client shown on the first output only from
# the ttyS1 panel.

# The machine's connectors in place of the README's.
WESTON_OUT1=Virtual-1
WESTON_OUT2=Virtual-2

# The README's Weston rules: the section's code lines that set WL_OUTPUT,
# with the machine's adapter's port and outputs in place of the README's.
weston_readme_rules() {
    two_panel_lines 'ENV\{WL_OUTPUT\}=' |
        sed -e "s|ttyUSB0/|$USB/|" -e "s|\"HDMI-A-1\"|\"$WESTON_OUT1\"|" -e "s|\"HDMI-A-2\"|\"$WESTON_OUT2\"|"
}

# The rules' file that the README's Weston paragraph names.
# shellcheck disable=SC2016 # the backquotes are the README's
weston_rules_file() {
    awk '/^## Two panels$/ { on = 1; next } on && /^#/ { exit } on' /tv/README.md | paste -sd' ' |
        grep -o '`/etc/udev/rules\.d/[0-9]*-zarvonix-outputs\.rules`' | tr -d '`'
}

# weston_run N: Weston started, its log in $W/weston-N.log, its pid in
# $W/weston-N.pid, once it has associated both panels' nodes (or failed).
weston_run() {
    local log=$W/weston-$1.log pid start
    start=$(date +%s%N)
    # The machine's active VT: with another, Weston's switch to it never
    # ends here.
    XDG_RUNTIME_DIR=/run/tv-weston weston --backend=drm-backend.so --use-pixman --tty=1 --shell=kiosk-shell.so --log="$log" \
        >"$W/weston-$1.out" 2>&1 &
    pid=$!
    track "$pid"
    echo "$pid" >"$W/weston-$1.pid"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    if ! wait_until 300 eval 'grep -qs "associating input device ${S1NODE##*/} with output " "$log" &&
            grep -qs "associating input device ${USBNODE##*/} with output " "$log"'; then
        bad "Weston ($1) associated not both panels' nodes: $(grep -E 'associat|head|rror' "$log" | tr '\n' '|') $(shown "$W/weston-$1.out")"
        return 1
    fi
    figure "Weston ($1) had both panels' nodes associated $((($(date +%s%N) - start) / 1000000)) ms after its start"
}

weston_stop() {
    local pid
    pid=$(cat "$W/weston-$1.pid" 2>/dev/null) || return 0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# weston_says CONTEXT N NODE WANT: Weston's log N associates NODE with WANT
# ("OUTPUT (NAME by udev)").
weston_says() {
    local at
    at=$(sed -n "s/.*associating input device ${3##*/} with output //p" "$W/weston-$2.log")
    [ "$at" = "$4" ] || bad "$1: Weston associated $3 with '$at', expected '$4'"
    figure "$1: $3 with output $at"
}

# The touches Weston's client has had.
weston_downs() {
    grep -c 'wl_touch@[0-9]*\.down(' "$W/client.out"
}

# The name of Weston's socket, once it listens.
weston_socket() {
    local f
    for f in /run/tv-weston/wayland-*; do
        [ -S "$f" ] && { echo "${f##*/}"; return 0; }
    done
    return 1
}

# weston_touch CONTEXT PORT: a touch amid PORT's panel, which the stand-in
# has made once this returns.
weston_touch() {
    local made
    # shellcheck disable=SC2034 # read by the eval below
    made=$(grep -c "^touch 2048 2048 " "$STANDIN_LOG")
    echo "2048 2048 $2" >"$TOUCH_FIFO"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ "$(grep -c "^touch 2048 2048 " "$STANDIN_LOG")" -gt "$made" ]' ||
        bad "$1: the stand-in did not touch $2's node"
}

# weston_touches CONTEXT: Weston's kiosk shell shows its client full screen
# on the first output, Virtual-1: a touch amid ttyS1's panel reaches it,
# one amid the other panel does not (that panel's output has no client).
weston_touches() {
    local try before socket
    wait_until 300 weston_socket >/dev/null || { bad "$1: Weston has no socket"; return 1; }
    socket=$(weston_socket)
    XDG_RUNTIME_DIR=/run/tv-weston WAYLAND_DISPLAY=$socket WAYLAND_DEBUG=client weston-simple-touch \
        >/dev/null 2>"$W/client.out" &
    track $!
    wait_until 300 grep -q 'wl_surface@[0-9]*\.commit()' "$W/client.out" ||
        { bad "$1: Weston's client did not start: $(tail -n 5 "$W/client.out" | tr '\n' '|')"; return 1; }
    # Weston may take the touch before the client's first frame: a touch
    # that found no client is made again.
    for try in 1 2 3 4 5; do
        weston_touch "$1" "$S1"
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 20 eval '[ "$(weston_downs)" -ge 1 ]' && break
    done
    [ "$(weston_downs)" -ge 1 ] ||
        { bad "$1: Weston's client on $WESTON_OUT1 did not get a touch on $S1's panel in $try tries"; return 1; }
    before=$(weston_downs)
    weston_touch "$1" "$USB"
    weston_touch "$1" "$S1"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '[ "$(weston_downs)" -gt "$before" ]' ||
        { bad "$1: Weston's client did not get the second touch on $S1's panel"; return 1; }
    # The touch on the other panel came between the two: by now it had
    # reached the client, had Weston put it on $WESTON_OUT1.
    [ "$(weston_downs)" = $((before + 1)) ] ||
        bad "$1: Weston's client got $(($(weston_downs) - before)) touches for $S1's one, the other panel's too"
    figure "$1: Weston's client got, in $try tries then one: $(grep 'wl_touch@[0-9]*\.down(' "$W/client.out" | sed 's/.*\.down(//' | tr '\n' '|')"
}

consumers_weston_outputs_case_setup() {
    hotplug_case_setup
}

consumers_weston_outputs_case() {
    local out
    both_panels_held || return
    wait_until 300 port_node "$S1" >/dev/null || { bad "no node on $S1"; return; }
    wait_until 300 port_node "$USB" >/dev/null || { bad "no node on $USB"; return; }
    figure "the machine's disk: $(df -h / | awk 'NR == 2 { print $3 " used, " $4 " free" }')"
    S1NODE=$(port_node "$S1")
    USBNODE=$(port_node "$USB")
    # QEMU connects a virtio GPU's second output only for a display of the
    # host's; forced on, it stands for the second panel's screen.
    echo on >"/sys/class/drm/card0-$WESTON_OUT2/status" || { bad "$WESTON_OUT2 cannot be connected"; return; }
    # One display server at a time: X leaves the machine to Weston.
    systemctl stop tv-xinput.service tv-xorg.service
    mkdir -p /run/tv-weston
    chmod 700 /run/tv-weston

    weston_run before || return
    weston_says "no rule" before "$S1NODE" "$WESTON_OUT1 (none by udev)"
    weston_says "no rule" before "$USBNODE" "$WESTON_OUT1 (none by udev)"
    weston_stop before
    for out in "$WESTON_OUT1" "$WESTON_OUT2"; do
        grep -q "DRM: head '$out' found, connector [0-9]* is connected" "$W/weston-before.log" ||
            bad "Weston's log names no connected $out: $(grep 'DRM: head' "$W/weston-before.log" | tr '\n' '|')"
    done

    WESTON_RULES=$(weston_rules_file)
    [ -n "$WESTON_RULES" ] || { bad "the README names no file for Weston's rules"; return; }
    weston_readme_rules >"$WESTON_RULES"
    if ! grep -qF "ATTRS{phys}==\"$S1/serio0/input0\", ENV{WL_OUTPUT}=\"$WESTON_OUT1\"" "$WESTON_RULES" ||
        ! grep -qF "ATTRS{phys}==\"$USB/serio0/input0\", ENV{WL_OUTPUT}=\"$WESTON_OUT2\"" "$WESTON_RULES"; then
        bad "no rule per port for Weston's outputs in the README: $(shown "$WESTON_RULES")"
        return
    fi
    two_panel_lines '^udevadm ' | sed "s|Zarvonix-ttyUSB0|Zarvonix-$USB|" >"$W/apply"
    [ "$(grep -c . "$W/apply")" = 2 ] || { bad "the README's udevadm lines: $(shown "$W/apply")"; return; }
    sh -e "$W/apply" >"$W/apply.out" 2>&1 || { bad "the README's udevadm lines failed: $(shown "$W/apply.out")"; return; }
    if [ "$(port_node "$S1")" != "$S1NODE" ] || [ "$(port_node "$USB")" != "$USBNODE" ]; then
        bad "the panels' nodes changed: $S1 $(port_node "$S1") (was $S1NODE), $USB $(port_node "$USB") (was $USBNODE)"
    fi
    udevadm info -q property -n "$S1NODE" | grep -qx "WL_OUTPUT=$WESTON_OUT1" ||
        bad "$S1's node has not WL_OUTPUT=$WESTON_OUT1: $(udevadm info -q property -n "$S1NODE" | grep WL_)"
    udevadm info -q property -n "$USBNODE" | grep -qx "WL_OUTPUT=$WESTON_OUT2" ||
        bad "$USB's node has not WL_OUTPUT=$WESTON_OUT2: $(udevadm info -q property -n "$USBNODE" | grep WL_)"

    weston_run rule || return
    weston_says "the rule" rule "$S1NODE" "$WESTON_OUT1 ($WESTON_OUT1 by udev)"
    weston_says "the rule" rule "$USBNODE" "$WESTON_OUT2 ($WESTON_OUT2 by udev)"
    weston_touches "the rule's touches"
    weston_stop rule
}

consumers_weston_outputs_case_finish() {
    weston_stop before
    weston_stop rule
    rm -f "$RULE" /etc/udev/rules.d/*-zarvonix-outputs.rules
    udevadm control --reload
    echo detect >"/sys/class/drm/card0-$WESTON_OUT2/status"
    systemctl start tv-xorg.service tv-xinput.service
}

boot 8
register consumers-vox-weston-outputs consumers_weston_outputs_case
