#!/bin/bash
# Runs the README's set-up commands, as they are written there, on the
# build installed into a scratch root, and checks the README's statements
# about the installed files: the CMake install's manifest (which HACKING.md,
# where the README points for that install, names) lists every installed
# file, and HACKING.md's table names each where it is installed, from the
# file of the tree it names; the conf file edited with its sed line makes
# the unit run the mode and rate meant; systemctl enable (offline, --root,
# as the read-only root's section has it) answers with the line it quotes;
# its USB adapter lines make one rule for the serial number typed and the
# conf file of the unit that rule asks for; its consumer lines change the
# example unit's ExecStart= line only, and its root line removes the three
# settings it names only; no systemctl start in it has a glob pattern
# (systemd warns of those); its line that lists the ports runs.
#
# The commands are taken from the README's blocks and run with their
# absolute paths under /etc and /usr/share/doc moved into the scratch root;
# the lines that would act on this machine's systemd or udev are not run.
#
# Usage: readme.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"

build=$1
source=$2
readme=$source/README.md
hacking=$source/HACKING.md

command -v systemctl >/dev/null || skip "systemctl is not installed (scripts/install-deps package)"

install_root "$build"

# section HEADING [FILE]: the README's (or FILE's) lines from the heading
# line HEADING to the next heading.
section() {
    awk -v head="$1" '$0 == head { on = 1; next } on && /^#/ { exit } on' "${2:-$readme}"
}

# block HEADING N: the Nth indented code block of the section, unindented.
block() {
    section "$1" | awk -v n="$2" '
        /^    / { if (!inside) { count++; inside = 1 } if (count == n) print substr($0, 5); next }
        /^$/ && inside { if (count == n) print ""; next }
        { inside = 0 }' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# run_rooted LINES: runs the lines with bash, the paths of /etc and
# /usr/share/doc moved under the scratch root, skipping those of systemctl
# and udevadm; stops at the first that fails.
run_rooted() {
    local text
    text=$(sed -e '/^\(systemctl\|udevadm\) /d' \
        -e "s#\\(^\\| \\|>\\)/etc/#\\1$root/etc/#g" \
        -e "s#\\(^\\| \\|>\\)/usr/share/doc/#\\1$root/usr/share/doc/#g" <<<"$1")
    bash -e -c "$text" >"$scratch/run.log" 2>&1 || { cat "$scratch/run.log" >&2; return 1; }
}

examples=$root/usr/share/doc/trelvin/examples
# As on any Debian system with udev and systemd.
mkdir -p "$root/etc/udev/rules.d" "$root/etc/systemd/system"

# The install table: each row's file of the tree and where it goes. (The
# backticks in the patterns are the document's, not the shell's.)
# shellcheck disable=SC2016
table=$(section "### The files a CMake install installs" "$hacking" |
    sed -n 's/^| \([^|]*\) | `\([^`]*\)`.*/\1|\2/p' | grep -v '^File|')
[[ -n $table ]] || fail "no install table in HACKING.md"
listed=()
while IFS='|' read -r what path; do
    listed+=("$path")
    [[ -e $root$path ]] || { fail "table: $path ($what) is not installed"; continue; }
    # shellcheck disable=SC2016
    from=$(sed -n 's/.*`\(dist\/[^`]*\)`.*/\1/p' <<<"$what")
    case $from in
    "") pass "table: $path installed" ;;
    *.in) pass "table: $path installed (made from $from)" ;;
    *) check "table: $path is $from" cmp -s "$source/$from" "$root$path" ;;
    esac
done <<<"$table"
check_eq "table: every installed file has its row" \
    "$(cd "$root" && find . \( -type f -o -type l \) -printf '/%P\n' | sort)" \
    "$(printf '%s\n' "${listed[@]}" | sort)"

# HACKING.md points at the manifest for the files (the README at HACKING.md
# for the CMake install): it lists them all.
grep -q 'install_manifest.txt` then lists the files installed' "$hacking" ||
    fail "HACKING.md does not point at install_manifest.txt"
grep -q '(HACKING.md#the-files-a-cmake-install-installs)' "$readme" ||
    fail "the README does not point at HACKING.md's CMake install"
check_eq "install_manifest.txt lists every installed file" \
    "$(cd "$root" && find . \( -type f -o -type l \) -printf '/%P\n' | sort)" \
    "$(sed "s#^$root##" "$build/install_manifest.txt" | sort)"

# The conf file: copied, then changed to another mode and rate.
conf=$(block "## Quick start" 2)
change=$(block "## Quick start" 3)
if run_rooted "$conf"; then
    check "conf: the copy is the example" cmp -s "$examples/ttyS1.conf" "$root/etc/trelvin/ttyS1.conf"
    if run_rooted "$change"; then
        check_eq "conf: the sed line changes MODE= and RATE= only" \
            "$(printf '%s\n' '< MODE=RIVO' '---' '> MODE=VOX' '< RATE=' '---' '> RATE=57600')" \
            "$(diff "$examples/ttyS1.conf" "$root/etc/trelvin/ttyS1.conf" | grep -v '^[0-9]')"
        # The unit's command line, its words as systemd makes them from
        # the conf file (unbraced $NAME: the words of the value).
        exec_line=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/trelvin@.service")
        # shellcheck source=/dev/null
        words=$(set -a; . "$root/etc/trelvin/ttyS1.conf"; set +a
            eval "printf '%s\n' ${exec_line//%I/ttyS1}" | paste -sd' ')
        check_eq "conf: the unit runs the mode and rate of the changed file" "/usr/sbin/trelvin VOX /dev/ttyS1 57600" "$words"
    else
        fail "conf: the README's sed line failed"
    fi
else
    fail "conf: the README's lines failed"
fi

# What systemctl enable answers, offline in the scratch root, as the
# read-only root's section makes the image's link: the line the quick
# start quotes, with the link made.
# shellcheck disable=SC2016 # the README's backticks
answer=$(section "## Quick start" | paste -sd' ' | grep -o '`is added as a dependency to a non-existent unit [^`]*`' | tr -d '`')
[[ -n $answer ]] || fail "the quick start quotes no line of systemctl enable's answer"
section "## A read-only root" | paste -sd' ' | grep -q 'systemctl --root=IMAGE enable trelvin@ttyS1.service' ||
    fail "the read-only root's section gives no systemctl --root=IMAGE enable"
got=$(systemctl --root="$root" enable trelvin@ttyS1.service 2>&1 | sed "s#$root##g")
check "systemctl enable's answer has the line the README quotes ($answer)" grep -qF "$answer" <<<"$got"
check "systemctl enable made the link" test -L "$root/etc/systemd/system/dev-ttyS1.device.wants/trelvin@ttyS1.service"

# The USB adapter: the rule for the serial number typed, its conf file.
usb=$(block "### A USB serial adapter" 1)
serial=TV0SERIAL9
grep -q '^serial=' <<<"$usb" || fail "usb: no serial= line to put the number in"
if run_rooted "${usb/serial=A1B2C3D4/serial=$serial}"; then
    rule=$root/etc/udev/rules.d/60-trelvin.rules
    rules=$(grep -v '^#' "$rule" | grep -c .)
    check_eq "usb: one rule" 1 "$rules"
    check "usb: the rule matches the serial number typed" grep -qF "ENV{ID_SERIAL_SHORT}==\"$serial\"" "$rule"
    check "usb: the rule names the port /dev/zarvonix0" grep -qF 'SYMLINK+="zarvonix0"' "$rule"
    check "usb: the rule asks for trelvin@zarvonix0.service" grep -qF 'ENV{SYSTEMD_WANTS}+="trelvin@zarvonix0.service"' "$rule"
    envfile=$(sed -n 's/^EnvironmentFile=//p' "$root/lib/systemd/system/trelvin@.service")
    check_eq "usb: trelvin@zarvonix0.service reads the conf file the README names" \
        /etc/trelvin/zarvonix0.conf "${envfile//%I/zarvonix0}"
    check "usb: that conf file is the example" cmp -s "$examples/ttyS1.conf" "$root/etc/trelvin/zarvonix0.conf"
else
    fail "usb: the README's lines failed"
fi

# The consumer unit: copied, its ExecStart= line replaced.
consumer=$(block "### A program that opens the link only once" 1)
if run_rooted "$consumer"; then
    unit=$root/etc/systemd/system/zarvonix-consumer@.service
    wanted=$(sed -n "s/.*s|^ExecStart=\.\*|\(.*\)|' .*/\1/p" <<<"$consumer")
    check_eq "consumer: the unit differs from the example in its ExecStart= line only" \
        "$(printf '%s\n' "< $(grep '^ExecStart=' "$examples/zarvonix-consumer@.service")" '---' "> $wanted")" \
        "$(diff "$examples/zarvonix-consumer@.service" "$unit" | grep -v '^[0-9]')"
    # The root line, on the copy: exactly its three settings go.
    as_root=$(block "### A program that opens the link only once" 2)
    cp "$unit" "$scratch/consumer.before"
    if run_rooted "$as_root"; then
        check_eq "consumer: the root line removes DynamicUser=, SupplementaryGroups= and CapabilityBoundingSet= only" \
            "$(grep -E '^(DynamicUser|SupplementaryGroups|CapabilityBoundingSet)=' "$scratch/consumer.before" | sed 's/^/< /')" \
            "$(diff "$scratch/consumer.before" "$unit" | grep '^[<>]')"
        check "consumer: DevicePolicy=closed stays, as the README says" grep -qx 'DevicePolicy=closed' "$unit"
    else
        fail "consumer: the README's root line failed"
    fi
else
    fail "consumer: the README's lines failed"
fi

# systemctl start with a glob pattern acts on loaded units only and warns
# so: the README has none.
check_not "no systemctl start of a glob pattern in the README" \
    grep -Eq "systemctl start [^|;]*'[^']*[*][^']*'" "$readme"

# The calibration example: the awk line prints the matrix the text gives,
# and that matrix takes the touches' extremes (per cent) to 0 and 1.
matrix_line=$(section "## Calibrating the panel" | sed -n 's/^    \(awk -v x0=.*\)/\1/p')
if matrix=$(bash -e -c "$matrix_line" 2>&1); then
    check "calibration: the awk line prints the matrix the text gives ($matrix)" \
        grep -qF "\`$matrix\`" <<<"$(section "## Calibrating the panel" | paste -sd' ')"
    read -r -a extremes <<<"$(sed -n 's/.*awk -v x0=\([0-9.]*\) -v x1=\([0-9.]*\) -v y0=\([0-9.]*\) -v y1=\([0-9.]*\) .*/\1 \2 \3 \4/p' <<<"$matrix_line")"
    check_eq "calibration: the matrix takes the extremes to 0 and 1" "0.000 1.000 0.000 1.000" \
        "$(awk -v m="$matrix" -v x0="${extremes[0]}" -v x1="${extremes[1]}" -v y0="${extremes[2]}" -v y1="${extremes[3]}" \
            'BEGIN { split(m, k, " "); printf "%.3f %.3f %.3f %.3f\n", k[1] * x0 / 100 + k[3], k[1] * x1 / 100 + k[3],
                k[5] * y0 / 100 + k[6], k[5] * y1 / 100 + k[6] }' | sed 's/-0\.000/0.000/g')"
else
    fail "calibration: the README's awk line failed: $matrix"
fi

# The ports' list runs; what it names are ports of /sys/class/tty.
ports=$(block "## The port" 1)
if listed_ports=$(bash -e -c "$ports" 2>/dev/null) && [[ -n $listed_ports ]]; then
    # shellcheck disable=SC2016 # the inner shell's
    check "the ports' list names /sys/class/tty entries ($(paste -sd' ' <<<"$listed_ports"))" \
        bash -c 'for p in $1; do [[ -e /sys/class/tty/$p/device ]] || exit 1; done' _ "$listed_ports"
else
    pass "the ports' list ran (no port with a device here)"
fi

# Last, the CMake install's removal as the README gives it: the manifest's
# files go, every one (the manifest names them under the scratch root, as
# the install was made there).
# shellcheck disable=SC2016 # the README's backticks
removal=$(section "## Upgrade and removal" | grep -o '`xargs rm -f <build/release/install_manifest.txt`' | tr -d '`')
if [[ -n $removal ]]; then
    (cd "$build/.." && bash -e -c "${removal//build\/release/$(basename "$build")}") ||
        fail "the README's manifest removal failed"
    check_eq "the README's manifest removal leaves no file of the install" "" \
        "$(while IFS= read -r file; do if [[ -e $file || -L $file ]]; then echo "$file"; fi; done <"$build/install_manifest.txt")"
else
    fail "no manifest removal line in the README"
fi

finish
