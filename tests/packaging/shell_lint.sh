#!/bin/bash
# Runs shellcheck on every shell file that is installed or packaged (the bash
# completion, the package's maintainer scripts), on the scripts that build
# the package and on these tests; any finding fails.
#
# Usage: shell_lint.sh SOURCE_DIR
. "$(dirname "$0")/lib.sh"

source=$1
command -v shellcheck >/dev/null || skip "shellcheck is not installed (scripts/install-deps package)"

# file | shell it is run by
files=(
    "dist/trelvin.bash|bash"
    "debian/trelvin.postinst|sh"
    "debian/trelvin.postrm|sh"
    "scripts/deb|sh"
    "scripts/fetch-debs|sh"
    "scripts/apt-arch.sh|sh"
)
for test_script in "$source"/tests/packaging/*.sh; do
    files+=("${test_script#"$source"/}|bash")
done
for entry in "${files[@]}"; do
    file=${entry%|*}
    shell=${entry#*|}
    if findings=$(cd "$source/$(dirname "$file")" && shellcheck -x -s "$shell" "$(basename "$file")" 2>&1); then
        pass "shellcheck -s $shell $file"
    else
        printf '%s\n' "$findings" >&2
        fail "shellcheck -s $shell $file"
    fi
done

finish
