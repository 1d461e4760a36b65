# shellcheck shell=dash
# Bytes pass the attached line untouched: every byte value sent from the far
# end of the cable reaches the serial-input discipline, in order and
# unchanged. The discipline passes bytes on only to a serio driver that has
# opened the port, and none that would take this port is loaded here, so the
# bytes are observed where the discipline receives them from the line: a
# kprobe trace event on its receive function records each buffer it gets.

TRACING=/sys/kernel/tracing
PROBE=tv_serport_rx

# The receive function's buffer and count are its second and fourth
# arguments. 32-bit ARM's kernel does not name arguments in probes: there
# they are in registers r1 and r3, as its calling convention puts them.
# shellcheck disable=SC2016 # $argN are the kernel's names, not the shell's
case $(uname -m) in
    arm*) PROBE_ARGS='count=%r3:s32 data=+0(%r1):x8[64]' ;;
    *) PROBE_ARGS='count=$arg4:s32 data=+0($arg2):x8[64]' ;;
esac

probe_on() {
    [ -e "$TRACING/kprobe_events" ] || mount -t tracefs tracefs "$TRACING" 2>/dev/null
    echo "p:$PROBE serport_ldisc_receive $PROBE_ARGS" >>"$TRACING/kprobe_events" &&
        echo 1 >"$TRACING/events/kprobes/$PROBE/enable" &&
        : >"$TRACING/trace"
}

probe_off() {
    echo 0 >"$TRACING/events/kprobes/$PROBE/enable" 2>/dev/null
    echo "-:$PROBE" >>"$TRACING/kprobe_events" 2>/dev/null
}

# The bytes recorded so far, one per line as 0x.. (the first COUNT entries
# of each recorded buffer).
received_bytes() {
    sed -n "s/.* $PROBE: .* count=\([0-9]*\) data={\([^}]*\)}.*/\1 \2/p" "$TRACING/trace" |
        awk '{ n = split($2, b, ","); if ($1 > n) { print "overlong"; next } for (i = 1; i <= $1; i++) print b[i] }'
}

received_all() {
    [ "$(received_bytes | wc -l)" -ge 256 ]
}

passthrough_case() {
    local mode=$1 rate=$2 model=$3
    probe_on || { bad "could not set up the kprobe trace event on serport_ldisc_receive"; probe_off; return; }
    start_trelvin run "$mode" "$LINE" "$rate" || { probe_off; return; }
    if expect_port run "$model"; then
        tv-sendbytes "$PEER" || bad "could not send the bytes into $PEER"
        wait_until 50 received_all
        received_bytes >"$W/received"
        i=0
        while [ $i -lt 256 ]; do
            printf '0x%x\n' $i
            i=$((i + 1))
        done >"$W/sent"
        if grep -q overlong "$W/received"; then
            bad "the line delivered a buffer longer than the probe records (64 bytes)"
        elif ! cmp -s "$W/sent" "$W/received"; then
            bad "received $(wc -l <"$W/received") bytes; first difference: $(awk 'NR == FNR { s[FNR] = $0; next } s[FNR] != $0 { print "byte " FNR - 1 " sent " s[FNR] " received " $0; found = 1; exit } END { if (!found) print "the received bytes stop early" }' "$W/sent" "$W/received")"
        fi
        hang_up_line
        expect_end run "exit 0" 100
    fi
    probe_off
}

register passthrough-all-bytes-rivo passthrough_case RIVO 19200 01
register passthrough-all-bytes-vox  passthrough_case VOX  57600 02
