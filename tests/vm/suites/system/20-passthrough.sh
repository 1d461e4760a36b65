# shellcheck shell=dash
# Bytes pass the attached line untouched: every byte value sent from the far
# end of the cable reaches the serial-input discipline, in order and
# unchanged. No serio driver that would take this port is loaded here, so
# the bytes are observed where the discipline receives them from the line,
# through the library's kprobe trace event.

PROBE=tv_serport_rx

received_all() {
    [ "$(probe_bytes "$PROBE" | wc -l)" -ge 256 ]
}

passthrough_case() {
    local mode=$1 rate=$2 model=$3
    probe_on "$PROBE" || { bad "could not set up the kprobe trace event on serport_ldisc_receive"; probe_off "$PROBE"; return; }
    start_trelvin run "$mode" "$LINE" "$rate" || { probe_off "$PROBE"; return; }
    if expect_port run "$model"; then
        tv-sendbytes "$PEER" || bad "could not send the bytes into $PEER"
        wait_until 50 received_all
        probe_bytes "$PROBE" >"$W/received"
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
    probe_off "$PROBE"
}

register passthrough-all-bytes-rivo passthrough_case RIVO 19200 01
register passthrough-all-bytes-vox  passthrough_case VOX  57600 02
