#!/bin/bash
# Runs shellcheck on every shell file of the project: each script with a
# sh or bash #! line, and each file named *.sh or *.bash (libraries, the
# machine's cases, the bash completion) and each suite.conf of the
# machine's suites, which names its shell in a
# "# shellcheck shell=" line. Each is checked from its own directory, so
# that its "# shellcheck source=" lines lead to the libraries it sources.
# Any finding fails, and so does a file that names no shell.
#
# Usage: shell_lint.sh SOURCE_DIR
. "$(dirname "$0")/lib.sh"

source=$1
command -v shellcheck >/dev/null || skip "shellcheck is not installed (scripts/install-deps package)"

# The tracked files of a clone; every file of a tree without git.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t candidates < <(git -C "$source" ls-files)
else
    mapfile -t candidates < <(cd "$source" && find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
        sed 's|^\./||' | LC_ALL=C sort)
fi
files=()
for file in "${candidates[@]}"; do
    [ -f "$source/$file" ] || continue
    case $file in
        *.sh | *.bash | */suite.conf) files+=("$file") ;;
        *) head -n 1 "$source/$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh( |$)' && files+=("$file") ;;
    esac
done
[ ${#files[@]} -gt 10 ] || fail "only ${#files[@]} shell files found under $source"

for file in "${files[@]}"; do
    if findings=$(cd "$source/$(dirname "$file")" && shellcheck -x "$(basename "$file")" 2>&1); then
        pass "shellcheck $file"
    else
        printf '%s\n' "$findings" >&2
        fail "shellcheck $file"
    fi
done

finish
