#!/bin/bash
# Builds the Debian packages for one architecture with scripts/deb (the
# host's natively, any other cross) under the build directory and checks
# them: the files the build leaves, the control fields, Depends against the
# libraries the program needs, exactly the expected files with their owners
# and modes, the files being the project's own, the maintainer scripts and
# checksums, the stripped program with its debug symbols in the dbgsym
# package, the unit verifying against the packaged program, and lintian on
# the .changes (both packages) reporting no error and no warning.
#
# Usage: deb.sh BUILD_DIR SOURCE_DIR VERSION ARCH BINARY
# (VERSION: the project's; BINARY: the build's program, which the packaged
# one is compared with when ARCH is the host's)
. "$(dirname "$0")/lib.sh"

build=$1
source=$2
upstream=$3
arch=$4
binary=$5
# The package's version: the release, or a snapshot's after it.
version=$("$source/scripts/deb" -V)

for tool in dpkg-buildpackage dh lintian readelf; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps package)"
done
native=$(dpkg --print-architecture)
if [[ $arch != "$native" ]]; then
    compiler=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-g++
    command -v "$compiler" >/dev/null || skip "$compiler is not installed (scripts/install-deps package)"
fi

out=$build/deb
if ! "$source/scripts/deb" -a "$arch" -o "$out" >"$scratch/deb.log" 2>&1; then
    cat "$scratch/deb.log" >&2
    fail "scripts/deb -a $arch failed"
    finish
fi
dir=$out/$arch
check_eq "the build's results" \
    "$(printf '%s\n' build.log "trelvin-dbgsym_${version}_$arch.deb" "trelvin_${version}_$arch.buildinfo" \
        "trelvin_${version}_$arch.changes" "trelvin_${version}_$arch.deb" | sort)" \
    "$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)"
deb=$dir/trelvin_${version}_$arch.deb
dbgsym=$dir/trelvin-dbgsym_${version}_$arch.deb
changes=$dir/trelvin_${version}_$arch.changes
[[ -f $deb && -f $dbgsym && -f $changes ]] || finish

field() {
    dpkg-deb -f "$deb" "$1"
}
check_eq "Package" trelvin "$(field Package)"
check_eq "Version is scripts/deb -V's" "$version" "$(field Version)"
case $version in
"$upstream") pass "Version is the release $upstream" ;;
*) check "Version is a snapshot after $upstream ($version)" \
    grep -Eqx "${upstream//./\\.}\+git[0-9]{14}\.[0-9a-f]{7,}" <<<"$version"
   check "$version sorts after $upstream" dpkg --compare-versions "$version" gt "$upstream" ;;
esac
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

control=$scratch/control
dpkg-deb -e "$deb" "$control"
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"
program=$tree/usr/sbin/trelvin

# Depends names the package of every library the packaged program needs,
# with the least version from the library's symbols file for libc6. The
# libraries of the host's architecture are the host's; those of another one
# are in the package trees that scripts/deb unpacked for dpkg-shlibdeps,
# in the machines' cache.
runtime=${VM_CACHE:-$source/build/cache}/vm/$arch
depends=$(field Depends)
echo "Depends ($arch): $depends"
check "Depends is set" test -n "$depends"
# owner SONAME: the package that holds the library SONAME for ARCH.
owner() {
    local library package
    if [[ $arch == "$native" ]]; then
        library=$(ldconfig -p | awk -v so="$1" '$1 == so { print $NF; exit }')
        [[ -n $library ]] || return
        package=$(dpkg-query -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)
        [[ -n $package ]] || package=$(dpkg-query -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)
        echo "$package"
    else
        library=$(find "$runtime" -path "$runtime/.*" -prune -o -name "$1" -print -quit)
        [[ -n $library ]] || return
        library=${library#"$runtime/"}
        echo "${library%%/*}"
    fi
}
needed=$(readelf -d "$program" "$tree/usr/sbin/trelvin-calibrate" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
check "the program needs libc.so.6" grep -qx 'libc.so.6' <<<"$needed"
for soname in $needed; do
    package=$(owner "$soname")
    if [[ -n $package ]]; then
        check "Depends names $package, for $soname" grep -Eq "(^|, )$package( |,|$)" <<<"$depends"
    else
        fail "$soname: no $arch package holds it"
    fi
done
check "Depends gives libc6 a least version" grep -Eq '(^|, )libc6 \(>= [0-9][^)]*\)' <<<"$depends"

# The files: exactly these, owned by root, with these modes.
expected=$(sort <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/trelvin
-rwxr-xr-x root/root ./usr/sbin/trelvin-calibrate
-rw-r--r-- root/root ./usr/share/man/man8/trelvin.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/trelvin-calibrate.8.gz
-rw-r--r-- root/root ./usr/share/bash-completion/completions/trelvin
-rw-r--r-- root/root ./usr/share/bash-completion/completions/trelvin-calibrate
-rw-r--r-- root/root ./usr/share/doc/trelvin/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/trelvin/copyright
-rw-r--r-- root/root ./usr/share/doc/trelvin/examples/60-trelvin.rules
-rw-r--r-- root/root ./usr/share/doc/trelvin/examples/ttyS1.conf
-rw-r--r-- root/root ./usr/share/doc/trelvin/examples/zarvonix-consumer@.service
-rw-r--r-- root/root ./usr/share/lintian/overrides/trelvin
-rw-r--r-- root/root ./lib/systemd/system/trelvin@.service
-rw-r--r-- root/root ./lib/systemd/system/zarvonix-node@.target
-rw-r--r-- root/root ./lib/udev/rules.d/65-trelvin-touch.rules
EOF
)
contents=$(dpkg-deb -c "$deb")
check_eq "the package's files" "$expected" "$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$contents" | sort)"
check_eq "every directory is root's and 0755" "" \
    "$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$contents")"
check_not "nothing under /usr/local or /etc" grep -Eq ' \./(usr/local|etc)/' <<<"$contents"

# The files around the program are the project's, and the unit runs the
# packaged program.
check_installed packaged "$tree" "$source" "$upstream" /usr /lib/systemd/system /lib/udev/rules.d \
    /usr/share/doc/trelvin/copyright debian/copyright \
    /usr/share/lintian/overrides/trelvin debian/trelvin.lintian-overrides
# A snapshot's changelog is debian/changelog under an entry of its own.
packaged_log=$(gzip -dc "$tree/usr/share/doc/trelvin/changelog.gz")
check_eq "packaged changelog's first entry is the package's version" "trelvin ($version) unstable; urgency=medium" \
    "$(head -n 1 <<<"$packaged_log")"
check_eq "packaged changelog ends with debian/changelog" "$(cat "$source/debian/changelog")" \
    "$(tail -n "$(wc -l <"$source/debian/changelog")" <<<"$packaged_log")"
if [[ $version == "$upstream" ]]; then
    check_eq "packaged changelog is debian/changelog" "$(cat "$source/debian/changelog")" "$packaged_log"
fi

# Control archive: checksums that hold, and the maintainer scripts, which
# debhelper adds nothing to for a template unit.
# Called through check.
# shellcheck disable=SC2317
sums_hold() {
    (cd "$tree" && md5sum --quiet -c "$control/md5sums")
}
check "md5sums match the files" sums_hold
check_eq "control files" "control md5sums postinst postrm prerm" "$(cd "$control" && echo *)"
for script in postinst postrm prerm; do
    check "$script is executable" test -x "$control/$script"
    check "$script is valid sh" sh -n "$control/$script"
    check "$script is debian/trelvin.$script" \
        cmp -s <(sed 's/^#DEBHELPER#$//' "$source/debian/trelvin.$script") "$control/$script"
done

# The programs, trelvin and trelvin-calibrate: built for ARCH, stripped,
# their debug symbols in the dbgsym package under their build IDs.
case $arch in
amd64) machine="Advanced Micro Devices X86-64" ;;
arm64) machine="AArch64" ;;
armhf) machine="ARM" ;;
*) machine="" ;;
esac
build_ids=()
for packaged in "$program" "$tree/usr/sbin/trelvin-calibrate"; do
    name=${packaged##*/}
    if [[ -n $machine ]]; then
        check_eq "$name is built for $arch" "$machine" \
            "$(readelf -h "$packaged" | sed -n 's/^ *Machine: *//p')"
    fi
    # armel's programs are ARM too: armhf's pass floating-point values in
    # the processor's floating-point registers.
    if [[ $arch == armhf ]]; then
        check "$name has the hard-float ABI" grep -q 'hard-float ABI' <<<"$(readelf -h "$packaged")"
    fi
    sections=$(readelf -S -W "$packaged")
    check_not "$name is stripped (no .symtab, no .debug_*)" grep -Eq ' \.(symtab|debug_[a-z]+) ' <<<"$sections"
    build_id=$(readelf -n "$packaged" | sed -n 's/^ *Build ID: *//p')
    check "$name has a build ID ($build_id)" grep -Eqx '[0-9a-f]{40}' <<<"$build_id"
    build_ids+=("$build_id")
done
check_eq "dbgsym Package" trelvin-dbgsym "$(dpkg-deb -f "$dbgsym" Package)"
check_eq "dbgsym Depends" "trelvin (= $version)" "$(dpkg-deb -f "$dbgsym" Depends)"
check_eq "dbgsym Build-Ids: both programs'" "$(printf '%s\n' "${build_ids[@]}" | sort)" \
    "$(dpkg-deb -f "$dbgsym" Build-Ids | tr ' ' '\n' | sort)"
debug_tree=$scratch/dbgsym
dpkg-deb -x "$dbgsym" "$debug_tree"
for build_id in "${build_ids[@]}"; do
    debug=$debug_tree/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    if [[ -f $debug ]]; then
        check "the debug file $build_id holds the debug information" grep -q ' \.debug_info ' <<<"$(readelf -S -W "$debug")"
        check_eq "the debug file $build_id is its program's" "$build_id" "$(readelf -n "$debug" | sed -n 's/^ *Build ID: *//p')"
    else
        fail "dbgsym holds no /usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    fi
done

# The packaged program runs here when it is the host's: the same modes as
# the build's program.
if [[ $arch == "$native" ]]; then
    check_usage "packaged program" "$program"
    check_eq "packaged program's --version names the package's" "trelvin $version" "$("$program" --version)"
    check_eq "packaged program has the build's modes" "$(program_modes "$binary")" "$(program_modes "$program")"
    check "packaged trelvin-calibrate answers --help" "$tree/usr/sbin/trelvin-calibrate" --help
    check_eq "packaged trelvin-calibrate's --version names the package's" "trelvin-calibrate $version" \
        "$("$tree/usr/sbin/trelvin-calibrate" --version)"
fi

# The packaged unit verifies.
if command -v systemd-analyze >/dev/null; then
    . "$(dirname "$0")/verify.sh"
    verify_unit "$tree"
fi

# lintian on the .changes checks both packages and the .buildinfo. Errors
# and warnings fail; every override must still match what it overrides.
# Shown overrides count towards --fail-on, so the status comes from a run
# without them.
check_eq ".changes lists both packages" \
    "trelvin-dbgsym_${version}_$arch.deb trelvin_${version}_$arch.deb" \
    "$(sed -n '/^Files:/,/^[^ ]/s/^ .* \(trelvin[^ ]*\.deb\)$/\1/p' "$changes" | sort | paste -sd' ')"
lintian_status=0
lintian --fail-on error,warning "$changes" >/dev/null 2>&1 || lintian_status=$?
check_eq "lintian --fail-on error,warning (status)" 0 "$lintian_status"
lintian_output=$(lintian --display-info --show-overrides "$changes" 2>&1)
printf 'lintian --display-info --show-overrides %s:\n%s\n' "${changes##*/}" "$lintian_output"
check_not "lintian: no E: or W: tag" grep -Eq '^[EW]: ' <<<"$lintian_output"
check_not "lintian: no unused or mismatched override" \
    grep -Eq '(unused|mismatched)-override' <<<"$lintian_output"

finish
