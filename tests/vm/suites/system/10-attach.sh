# shellcheck shell=dash
# Attaching in each mode and at each kind of rate: the port the kernel
# registers for the line, the rate notice, the status after the kernel ends
# the attachment, and the settings the run leaves on the line. Every row
# starts from a line left at another speed with 7 data bits, parity, one stop
# bit and full terminal processing, so each setting has to come from the run.

# attach_case MODE RATE SPEED MODEL NOTICE
#   RATE    the rate argument, or - for none
#   SPEED   the speed the line must show afterwards
#   MODEL   the model byte of the port, two hex digits
#   NOTICE  the rate in the default-rate notice, or - for no notice
attach_case() {
    local mode=$1 rate=$2 speed=$3 model=$4 notice=$5
    perturb_line || return
    if [ "$rate" = - ]; then
        start_trelvin run "$mode" "$LINE" || return
    else
        start_trelvin run "$mode" "$LINE" "$rate" || return
    fi
    expect_port run "$model" || return
    hang_up_line
    expect_end run "exit 0" 100
    if [ "$notice" = - ]; then
        expect_stderr run ''
    else
        expect_stderr run 'Using Default Baudrate : %d\n' "$notice"
    fi
    # shellcheck disable=SC2086
    expect_settings "after the run" "speed=$speed" $RAW_SETTINGS
}

#        case name                  mode  rate   speed  model notice
register attach-tamb-default        attach_case TAMB  -      9600   00  9600
register attach-rivo-default        attach_case RIVO  -      19200  01  19200
register attach-vox-default         attach_case VOX   -      38400  02  38400
register attach-vox-57600           attach_case VOX   57600  57600  02  -
register attach-rivo-9600           attach_case RIVO  9600   9600   01  -
register attach-tamb-38400-refused  attach_case TAMB  38400  9600   00  9600
