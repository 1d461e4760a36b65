#!/bin/sh
# Builds the package the live suite's upgrade case upgrades from: the tree
# as git tracks it, copied without its git data, so that scripts/deb gives
# it debian/changelog's release as its version, the one before any
# snapshot of the tree (RELEASE+git...), as a tree unpacked from a source
# package gets. The packages go to OUT/ARCH.
#
# Usage: deb-previous.sh SOURCE_DIR OUT ARCH
set -eu
source=$1
out=$2
arch=$3
rm -rf "$out"
mkdir -p "$out/src"
cd "$source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -co --exclude-standard
else
    find . \( -name .git -o -path './build*' \) -prune -o \( -type f -o -type l \) -print
fi | tar --verbatim-files-from -T - -cf - | tar -C "$out/src" -xf -
"$out/src/scripts/deb" -a "$arch" -o "$out"
rm -rf "$out/src"
