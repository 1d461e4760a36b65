#!/bin/bash
# Builds the Debian package with cpack from the build directory into a
# scratch directory and checks it with dpkg-deb: its name, its control
# fields, its maintainer scripts and checksums, exactly the expected files
# with their owners and modes, and that the unit it carries verifies against
# the program it carries.
#
# Usage: deb.sh BUILD_DIR SOURCE_DIR VERSION BINARY
. "$(dirname "$0")/lib.sh"

build=$1
source=$2
version=$3
binary=$4

command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
command -v cpack >/dev/null || skip "cpack is not installed"

out=$scratch/out
if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
    finish
fi

arch=$(dpkg --print-architecture)
debs=$(cd "$out" && ls -- *.deb 2>/dev/null)
check_eq "one package, named trelvin_<version>_<arch>.deb" "trelvin_${version}_${arch}.deb" "$debs"
deb=$out/trelvin_${version}_${arch}.deb
[[ -f $deb ]] || finish

field() {
    dpkg-deb -f "$deb" "$1"
}
check_eq "Package" trelvin "$(field Package)"
check_eq "Version" "$version" "$(field Version)"
check_eq "Architecture" "$arch" "$(field Architecture)"
check_eq "Section" admin "$(field Section)"
check_eq "Priority" optional "$(field Priority)"
check "Maintainer is \"name <address>\" ($(field Maintainer))" \
    grep -Eqx '[^<>]*[^ <>] <[^@<> ]+@[^@<> ]+\.[^@<> ]+>' <<<"$(field Maintainer)"

description=$(field Description)
summary=$(head -n 1 <<<"$description")
check "Description has a summary line ($summary)" grep -Eq '^[a-z].{10,79}$' <<<"$summary"
check "Description has an extended part" test "$(wc -l <<<"$description")" -ge 2
check "the extended part names the fixed link" grep -q '/dev/input/Zarvonix' <<<"$description"

# Depends names the package of every library the program is linked with.
depends=$(field Depends)
check "Depends is set ($depends)" test -n "$depends"
if command -v readelf >/dev/null && command -v dpkg-query >/dev/null; then
    for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        library=$(ldconfig -p | awk -v so="$soname" '$1 == so { print $NF; exit }')
        [[ -n $library ]] || { fail "$soname: not found by ldconfig"; continue; }
        owner=$(dpkg-query -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)
        [[ -n $owner ]] || owner=$(dpkg-query -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)
        if [[ -n $owner ]]; then
            check "Depends names $owner, for $soname" grep -Eq "(^|, )$owner( |,|$)" <<<"$depends"
        fi
    done
fi

# The files: exactly these, owned by root, with these modes.
expected=$(sort <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/trelvin
-rw-r--r-- root/root ./usr/share/man/man8/trelvin.8.gz
-rw-r--r-- root/root ./usr/share/bash-completion/completions/trelvin
-rw-r--r-- root/root ./usr/share/doc/trelvin/examples/60-trelvin.rules
-rw-r--r-- root/root ./usr/share/doc/trelvin/examples/ttyS1.conf
-rw-r--r-- root/root ./lib/systemd/system/trelvin@.service
EOF
)
contents=$(dpkg-deb -c "$deb")
check_eq "the package's files" "$expected" "$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$contents" | sort)"
check_eq "every directory is root's and 0755" "" \
    "$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$contents")"
check_not "nothing under /usr/local or /etc" grep -Eq ' \./(usr/local|etc)/' <<<"$contents"

# Control archive: checksums that hold, and the maintainer scripts.
control=$scratch/control
dpkg-deb -e "$deb" "$control"
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"
# Called through check.
# shellcheck disable=SC2317
sums_hold() {
    (cd "$tree" && md5sum --quiet -c "$control/md5sums")
}
check "md5sums match the files" sums_hold
for script in postinst postrm; do
    check "$script is executable" test -x "$control/$script"
    check "$script is valid sh" sh -n "$control/$script"
    check "$script is dist/debian/$script" cmp -s "$source/dist/debian/$script" "$control/$script"
done

# The packaged unit runs the packaged program.
check_eq "packaged unit runs /usr/sbin/trelvin" /usr/sbin/trelvin \
    "$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$tree/lib/systemd/system/trelvin@.service")"
if command -v systemd-analyze >/dev/null; then
    . "$(dirname "$0")/verify.sh"
    verify_unit "$tree"
fi
check "packaged program is the build's" cmp -s "$binary" "$tree/usr/sbin/trelvin"

finish
