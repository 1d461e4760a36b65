#!/bin/bash
# Checks the Debian packaging in debian/ against the project without
# building it: the changelog's latest version is project(VERSION) and it
# is meant for a distribution, the copyright file is machine-readable and
# carries LICENSE's terms, and the package's build system is debhelper's
# cmake one at compat 13.
#
# Usage: debian_source.sh SOURCE_DIR VERSION
. "$(dirname "$0")/lib.sh"

source=$1
version=$2

command -v dpkg-parsechangelog >/dev/null || skip "dpkg-parsechangelog is not installed (scripts/install-deps package)"

changelog=$source/debian/changelog
check_eq "debian/changelog's version is project(VERSION)" "$version" \
    "$(dpkg-parsechangelog -l "$changelog" -S Version)"
distribution=$(dpkg-parsechangelog -l "$changelog" -S Distribution)
check_not "debian/changelog is released ($distribution)" test "$distribution" = UNRELEASED
check_eq "debian/source/format" "3.0 (native)" "$(cat "$source/debian/source/format")"

control=$source/debian/control
check "Build-Depends: debhelper-compat (= 13)" grep -Eq '^Build-Depends:.*debhelper-compat \(= 13\)' "$control"
check "debian/rules runs dh with the cmake build system" grep -Eq '^	dh \$@ --buildsystem=cmake$' "$source/debian/rules"
check "debian/rules is executable" test -x "$source/debian/rules"

copyright=$source/debian/copyright
check_eq "debian/copyright is DEP-5" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$(head -n 1 "$copyright")"
check "debian/copyright: Files: * under Expat" \
    grep -Pzq '\nFiles: \*\nCopyright: [^\n]+\nLicense: Expat\n' "$copyright"
# The stand-alone licence paragraph's text, unindented, its " ." lines
# blank again, is LICENSE from its first paragraph of terms.
terms=$(awk -v RS= '$0 ~ /^License: Expat\n/' "$copyright" | sed '1d;s/^ \.$//;s/^ //')
license=$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")
check_eq "debian/copyright's Expat terms are LICENSE's" "$license" "$terms"
check "LICENSE names the holder debian/copyright names" \
    grep -Fq "Copyright (c) $(sed -n 's/^Copyright: //p' "$copyright" | head -n 1)" "$source/LICENSE"

finish
