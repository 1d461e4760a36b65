#!/bin/bash
# Every command of the project answers --help with its usage on standard
# output (status 0) and a wrong option with its usage on standard error
# (status 2), and changes nothing then: each runs from a copy of the source
# tree, whose files must stay as they were, with apt-get, apt and dpkg's
# installers in front on PATH recording any call (none may come). A command
# that started its work instead is stopped after a minute. The program
# itself answers --help the same way and --version with its name and
# debian/changelog's version; a wrong option is a usage error like any
# other mode it does not know (status 1). trelvin-calibrate answers --help
# and --version as the program does, and a wrong option with its usage on
# standard error (status 2).
#
# Usage: commands_help.sh SOURCE_DIR PROGRAM CALIBRATE
. "$(dirname "$0")/lib.sh"

source=$1
trelvin=$2
calibrate=$3
commands=(
    scripts/analyze
    scripts/autopkgtest
    scripts/deb
    scripts/deb-native
    scripts/fetch-debs
    scripts/install-deps
    scripts/test
    scripts/try
    bench/run
    .ci/run
    tests/vm/run-vm
    tests/vm/check-try-demo
)

tree=$scratch/tree
mkdir -p "$tree"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z | xargs -0 cp --parents -P -t "$tree")
else
    (cd "$source" && tar --exclude=./build --exclude=./.git -cf - .) | tar -C "$tree" -xf -
fi
listing() {
    (cd "$tree" && find . -printf '%p %s %T@\n' | LC_ALL=C sort)
}
before=$(listing)

# Stand-ins for the programs that install or download.
calls=$scratch/calls
: >"$calls"
stubs=$scratch/stubs
mkdir -p "$stubs"
for program in apt-get apt dpkg-buildpackage mmdebstrap qemu-system-x86_64 qemu-system-aarch64; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$program" "$calls" >"$stubs/$program"
    chmod +x "$stubs/$program"
done

for command in "${commands[@]}"; do
    if [[ ! -x $tree/$command ]]; then
        fail "$command is no executable file of the tree"
        continue
    fi
    for option in --help --no-such-option; do
        : >"$scratch/out"
        : >"$scratch/err"
        status=0
        (cd "$scratch" && PATH=$stubs:$PATH timeout 60 "$tree/$command" "$option" >"$scratch/out" 2>"$scratch/err" </dev/null) ||
            status=$?
        if [[ $option == --help ]]; then
            check_eq "$command --help: status" 0 "$status"
            check "$command --help: its usage, naming it, on standard output" grep -qF "${command##*/}" "$scratch/out"
        else
            check_eq "$command $option: status" 2 "$status"
            check "$command $option: usage on standard error" grep -qi 'usage' "$scratch/err"
            check_eq "$command $option: nothing on standard output" "" "$(cat "$scratch/out")"
        fi
    done
done

# run_program OPTION: the program's status, with its output in out and err.
run_program() {
    local status=0
    "$trelvin" "$1" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    echo "$status"
}
check_eq "trelvin --help: status" 0 "$(run_program --help)"
check "trelvin --help: its usage on standard output" grep -q '^Usage: trelvin ' "$scratch/out"
check_eq "trelvin --help: nothing on standard error" "" "$(cat "$scratch/err")"
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source/debian/changelog")
check_eq "trelvin --version: status" 0 "$(run_program --version)"
check_eq "trelvin --version: name and debian/changelog's version" "trelvin $changelog_version" "$(cat "$scratch/out")"
check_eq "trelvin --version: nothing on standard error" "" "$(cat "$scratch/err")"
check_eq "trelvin --no-such-option: status" 1 "$(run_program --no-such-option)"
check "trelvin --no-such-option: usage on standard error" grep -q '^Usage: trelvin ' "$scratch/err"
check_eq "trelvin --no-such-option: nothing on standard output" "" "$(cat "$scratch/out")"

# run_calibrate OPTION: the same for trelvin-calibrate, which must not
# touch the rule's directory either.
run_calibrate() {
    local status=0
    PATH=$stubs:$PATH "$calibrate" "$1" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    echo "$status"
}
rules_before=$(ls -la /etc/udev/rules.d 2>/dev/null)
check_eq "trelvin-calibrate --help: status" 0 "$(run_calibrate --help)"
check "trelvin-calibrate --help: its usage on standard output" grep -q '^Usage: trelvin-calibrate ' "$scratch/out"
check_eq "trelvin-calibrate --help: nothing on standard error" "" "$(cat "$scratch/err")"
check_eq "trelvin-calibrate --version: status" 0 "$(run_calibrate --version)"
check_eq "trelvin-calibrate --version: name and debian/changelog's version" "trelvin-calibrate $changelog_version" \
    "$(cat "$scratch/out")"
check_eq "trelvin-calibrate --no-such-option: status" 2 "$(run_calibrate --no-such-option)"
check "trelvin-calibrate --no-such-option: usage on standard error" grep -q '^Usage: trelvin-calibrate ' "$scratch/err"
check_eq "trelvin-calibrate --no-such-option: nothing on standard output" "" "$(cat "$scratch/out")"
check_eq "trelvin-calibrate: /etc/udev/rules.d as it was" "$rules_before" "$(ls -la /etc/udev/rules.d 2>/dev/null)"

check_eq "no install, download or boot was tried" "" "$(cat "$calls")"
check_eq "the source tree is as it was (diff of its files)" "" "$(diff <(printf '%s\n' "$before") <(listing))"

finish
