#!/bin/bash
# Lints trelvin-calibrate's installed man page with mandoc and groff (any
# message fails) and checks it against the program: the sections of a
# command's page, every failure line the program can write explained in
# DIAGNOSTICS, OPTIONS and SYNOPSIS listing exactly the options --help
# lists, the limits the page states as the program has them.
#
# Usage: calibrate_man_page.sh BUILD_DIR SOURCE_DIR VERSION BINARY
. "$(dirname "$0")/lib.sh"

build=$1
source=$2
version=$3
binary=$4

command -v mandoc >/dev/null || skip "mandoc is not installed (scripts/install-deps package)"
command -v groff >/dev/null || skip "groff is not installed (scripts/install-deps package)"

installed_page "$build" trelvin-calibrate

text=$(mandoc -T ascii -O width=1000 "$page" | col -bx)
heads=$(sed -n 's/^\([A-Z][A-Z ]*\)$/\1/p' <<<"$text")
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES "SEE ALSO"; do
    check "section $section" grep -qx "$section" <<<"$heads"
done
check "title line names TRELVIN-CALIBRATE(8)" grep -q '^TRELVIN-CALIBRATE(8)' <<<"$text"
check "footer carries version $version" grep -q "^trelvin $version " <<<"$text"
check "NAME line" grep -q '^ *trelvin-calibrate - ' <<<"$text"

# Every failure line, from the sources; each conversion is a word of the
# page's (%s, %d) or the number the program fills in (%g: the limit).
messages=$(grep -ho '"trelvin-calibrate : [^"]*' "$source"/src/calibrate*.cpp | sed 's/^"//; s/\\n$//' | sort -u)
[[ -n $messages ]] || fail "no message found in the sources"
limit=$(sed -n 's/^inline constexpr double CALIBRATION_LIMIT = \([0-9.]*\);$/\1/p' "$source/src/calibrate.h")
limit_percent=$(awk -v l="$limit" 'BEGIN { printf "%g", l * 100 }')
while IFS= read -r message; do
    [[ -z $message ]] && continue
    pattern=$(sed 's/[][().*^$]/\\&/g; s/%%/%/g; s/%g/'"$limit_percent"'/; s/%s/[a-z]+( : [a-z]+)?/g; s/%d/[A-Z]+/g' <<<"$message")
    check "DIAGNOSTICS explains \"$message\"" grep -Eq "^ *$pattern\$" <<<"$text"
done <<<"$messages"

# The limits the page states are the program's.
check "the page states the limit, $limit_percent % of the screen" grep -q "within $limit_percent % of the screen" <<<"$text"
same=$(sed -n 's/^inline constexpr double CALIBRATION_SAME_POINT = \([0-9.]*\);$/\1/p' "$source/src/calibrate.h")
check "the page states the same point's distance" grep -q "less than $(awk -v s="$same" 'BEGIN { printf "%g", s * 100 }') % of the axes" <<<"$text"

# The options: those --help lists, exactly, in OPTIONS and in SYNOPSIS.
help=$("$binary" --help)
from_help=$(grep -o -- '--[a-z]*' <<<"$help" | sort -u)
listed=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text" | sed -n 's/^ *\(--[a-z]*\).*/\1/p' | sort -u)
check_eq "OPTIONS lists the options --help lists" "$from_help" "$listed"
synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text")
check_eq "SYNOPSIS shows the options --help lists" "$from_help" "$(grep -o -- '--[a-z]*' <<<"$synopsis" | sort -u)"

finish
