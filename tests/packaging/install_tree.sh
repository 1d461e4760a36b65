#!/bin/bash
# Installs the build into a DESTDIR under several prefixes and checks the
# installed tree: exactly the expected files, each at its place with its
# mode, the unit naming the program where it was installed, and the files
# being the project's own.
#
# Usage: install_tree.sh BUILD_DIR SOURCE_DIR VERSION UNITDIR_SETTING RULESDIR_SETTING
# (UNITDIR_SETTING, RULESDIR_SETTING: the build's TRELVIN_SYSTEMD_UNITDIR
# and TRELVIN_UDEV_RULESDIR, may be empty)
. "$(dirname "$0")/lib.sh"

build=$1
source=$2
version=$3
unitdir_setting=${4:-}
rulesdir_setting=${5:-}

# lib_dir PREFIX SETTING DEFAULT: where the unit (DEFAULT systemd/system) or
# the udev rule (DEFAULT udev/rules.d) is to go for PREFIX: /lib/DEFAULT for
# /usr, lib/DEFAULT under any other prefix, unless SETTING says otherwise.
lib_dir() {
    local setting=$2
    if [[ -z $setting ]]; then
        if [[ $1 == /usr ]]; then setting=/lib/$3; else setting=lib/$3; fi
    fi
    if [[ $setting == /* ]]; then echo "$setting"; else echo "$1/$setting"; fi
}

# check_tree LABEL DESTDIR PREFIX UNITDIR RULESDIR
check_tree() {
    local label=$1 root=$2 prefix=$3 unitdir=$4 rulesdir=$5
    local sbin=$prefix/sbin
    local -A modes=(
        ["$sbin/trelvin"]=755
        ["$sbin/trelvin-calibrate"]=755
        ["$prefix/share/man/man8/trelvin.8.gz"]=644
        ["$prefix/share/man/man8/trelvin-calibrate.8.gz"]=644
        ["$prefix/share/bash-completion/completions/trelvin"]=644
        ["$prefix/share/bash-completion/completions/trelvin-calibrate"]=644
        ["$prefix/share/doc/trelvin/examples/60-trelvin.rules"]=644
        ["$prefix/share/doc/trelvin/examples/ttyS1.conf"]=644
        ["$prefix/share/doc/trelvin/examples/zarvonix-consumer@.service"]=644
        ["$unitdir/trelvin@.service"]=644
        ["$unitdir/zarvonix-node@.target"]=644
        ["$rulesdir/65-trelvin-touch.rules"]=644
    )

    local expected actual
    expected=$(printf '%s\n' "${!modes[@]}" | sort)
    actual=$(cd "$root" && find . \( -type f -o -type l \) -printf '/%P\n' | sort)
    check_eq "$label: installed files" "$expected" "$actual"

    local path
    for path in "${!modes[@]}"; do
        [[ -e $root$path ]] || continue
        check_eq "$label: mode of $path" "${modes[$path]}" "$(stat -c %a "$root$path")"
    done

    local binary=$root$sbin/trelvin
    if [[ -x $binary ]]; then
        check_usage "$label: installed program" "$binary"
    else
        fail "$label: $sbin/trelvin is not executable"
    fi

    local calibrate=$root$sbin/trelvin-calibrate
    if [[ -x $calibrate ]]; then
        check "$label: installed trelvin-calibrate answers --help" "$calibrate" --help
    else
        fail "$label: $sbin/trelvin-calibrate is not executable"
    fi

    check_installed "$label" "$root" "$source" "$version" "$prefix" "$unitdir" "$rulesdir"
    local page
    for page in "$root$prefix"/share/man/man8/{trelvin,trelvin-calibrate}.8.gz; do
        [[ -f $page ]] || continue
        # gzip -n: no name and no time stamp in the header, so that the
        # package's bytes do not depend on when it was built.
        check_eq "$label: ${page##*/} compressed without a time stamp" " 00 00 00 00" \
            "$(od -An -tx1 -j4 -N4 "$page")"
    done
}

# The build under test, installed under each prefix.
for prefix in /usr /usr/local /opt/trelvin; do
    root=$scratch/root$(echo "$prefix" | tr / _)
    if install_to "$build" "$root" "$prefix"; then
        check_tree "prefix $prefix" "$root" "$prefix" "$(lib_dir "$prefix" "$unitdir_setting" systemd/system)" \
            "$(lib_dir "$prefix" "$rulesdir_setting" udev/rules.d)"
    else
        fail "prefix $prefix: cmake --install failed"
    fi
done

# A build configured with its own unit and rules directories.
own=$scratch/own-unitdir
if cmake -S "$source" -B "$own" -DCMAKE_INSTALL_PREFIX=/usr -DTRELVIN_TESTS=OFF -DTRELVIN_STATIC=OFF \
    -DTRELVIN_SYSTEMD_UNITDIR=/usr/lib/systemd/system -DTRELVIN_UDEV_RULESDIR=/usr/lib/udev/rules.d \
    >"$own.log" 2>&1 &&
    cmake --build "$own" >>"$own.log" 2>&1 &&
    install_to "$own" "$own-root" /usr; then
    check_tree "own unit and rules directories" "$own-root" /usr /usr/lib/systemd/system /usr/lib/udev/rules.d
else
    cat "$own.log" >&2
    fail "build with TRELVIN_SYSTEMD_UNITDIR and TRELVIN_UDEV_RULESDIR set could not be made or installed"
fi

finish
