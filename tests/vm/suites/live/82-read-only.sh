# shellcheck shell=dash
# What trelvin writes at run time, as the README's read-only root section
# says: the unit, started, has the root file system read-only, but for a
# /tmp and a /var/tmp of its own, which it leaves empty; what it may write
# besides is in memory (/dev, /run, the kernel's /proc and /sys). What the
# run changed: under /dev the link, /dev/input that holds it and the port;
# under /run nothing but the service manager's, udev's and the journal's
# own files.

# The unit's mounts, "MOUNT_POINT OPTIONS FS_TYPE ROOT" a line.
unit_mounts() {
    awk '{ for (i = 7; $i != "-"; i++); print $5, $6, $(i + 1), $4 }' "/proc/$1/mountinfo"
}

read_only_case() {
    local pid mount options type root private changed
    systemctl stop "$UNIT"
    touch "$W/stamp"
    # The run's writes come after the stamp, in the file system's times.
    sleep 1
    systemctl start "$UNIT" || { bad "systemctl start $UNIT failed"; return; }
    expect_active "started" "$UNIT" || return
    link_is "$(standin_node)" || bad "$LINK is $(link_state)"
    pid=$(unit_pid "$UNIT") || { bad "$UNIT has no process"; return; }
    unit_mounts "$pid" >"$W/mounts"
    while read -r mount options type root; do
        case $options in ro | ro,*) continue ;; esac
        case $mount:$type in
            /dev:* | /dev/*:* | /proc:* | /proc/*:* | /sys:* | /sys/*:* | /run:tmpfs | /run/*:tmpfs) ;;
            /tmp:* | /var/tmp:*)
                case $root in
                    */systemd-private-*-"$UNIT"-*/tmp) ;;
                    *) bad "$UNIT's $mount is not its own: $root" ;;
                esac ;;
            *) bad "$UNIT may write to $mount ($type, $options)" ;;
        esac
    done <"$W/mounts"
    grep -q '^/ ro' "$W/mounts" || bad "$UNIT has / writable: $(grep '^/ ' "$W/mounts")"
    for private in /tmp/systemd-private-*-"$UNIT"-*/tmp /var/tmp/systemd-private-*-"$UNIT"-*/tmp; do
        [ -d "$private" ] || { bad "no private directory $private of $UNIT"; continue; }
        [ -z "$(find "$private" -mindepth 1 | head -n 1)" ] || bad "$UNIT wrote to its $private: $(find "$private" -mindepth 1 | tr '\n' ' ')"
    done
    changed=$(find /dev -xdev -newer "$W/stamp" | grep -vx -e "$LINK" -e /dev/input -e /dev/ttyS1 | tr '\n' ' ')
    [ -z "$changed" ] || bad "the run changed under /dev more than the link: $changed"
    changed=$(find /run -xdev -newer "$W/stamp" | grep -v -e '^/run$' -e '^/run/systemd\(/\|$\)' -e '^/run/udev\(/\|$\)' -e '^/run/log\(/\|$\)' |
        tr '\n' ' ')
    [ -z "$changed" ] || bad "the run changed under /run: $changed"
    info "writable in the unit: $(awk '$2 !~ /^ro/ { printf "%s ", $1 }' "$W/mounts")"
    journal_on_failure "$UNIT"
}

boot 2
register read-only read_only_case
