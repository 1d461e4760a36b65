#!/bin/bash
# Lints the installed man page with mandoc and groff (any message fails),
# and checks it against the program: every section a manual page of a
# command needs, every message the program can write, the options it
# answers, and the modes with their default and permitted rates as the
# built program has them.
#
# Usage: man_page.sh BUILD_DIR SOURCE_DIR VERSION BINARY
. "$(dirname "$0")/lib.sh"

build=$1
source=$2
version=$3
binary=$4

command -v mandoc >/dev/null || skip "mandoc is not installed (scripts/install-deps package)"
command -v groff >/dev/null || skip "groff is not installed (scripts/install-deps package)"

installed_page "$build" trelvin

# The page as a reader sees it, without bold and underline and with every
# paragraph on one line, so that phrases can be looked for.
text=$(mandoc -T ascii -O width=1000 "$page" | col -bx)
heads=$(sed -n 's/^\([A-Z][A-Z ]*\)$/\1/p' <<<"$text")

for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES "SEE ALSO"; do
    check "section $section" grep -qx "$section" <<<"$heads"
done
check "title line names trelvin(8)" grep -q '^TRELVIN(8)' <<<"$text"
check "footer carries version $version" grep -q "^trelvin $version " <<<"$text"
check "NAME line" grep -q '^ *trelvin - ' <<<"$text"

# Every message of the program is explained. The messages are taken from
# the sources; the conversions become the placeholders the page uses.
messages=$(grep -ho '"trelvin : [^"]*\|"Using Default Baudrate : [^"]*' "$source"/src/*.cpp |
    sed 's/^"//; s/\\n$//' | sort -u)
[[ -n $messages ]] || fail "no message found in the sources"
while IFS= read -r message; do
    [[ -z $message ]] && continue
    # "%s" is the device or a name, "%d" a number, shown in the page as words.
    pattern=$(sed 's/[][().*^$]/\\&/g; s/%s/[a-z]+/g; s/%d/[A-Z]+/g' <<<"$message")
    check "DIAGNOSTICS explains \"$message\"" grep -Eq "^ *$pattern\$" <<<"$text"
done <<<"$messages"

# The options: OPTIONS lists exactly those that the program answers with
# status 0 (of the usual spellings), each also a line of SYNOPSIS.
answered=()
for option in --help --version -h -V --usage -help; do
    "$binary" "$option" >/dev/null 2>&1 && answered+=("$option")
done
listed=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text" | sed -n 's/^ *\(-[-a-zA-Z]*\).*/\1/p' | sort)
check_eq "OPTIONS lists the options the program answers" "$(printf '%s\n' "${answered[@]}" | sort)" "$listed"
synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text")
for option in "${answered[@]}"; do
    check "SYNOPSIS shows trelvin $option" grep -qx " *trelvin $option" <<<"$synopsis"
done

# The modes table: one row per mode of the program, with its default rate
# and exactly the rates it accepts.
modes=$(program_modes "$binary")
[[ -n $modes ]] || fail "the program listed no mode"
for mode in $modes; do
    row=$(grep -E "^ *$mode +[0-9]" <<<"$text" | head -n 1)
    if [[ -z $row ]]; then
        fail "mode $mode has no row in the modes table"
        continue
    fi
    read -r _ default permitted <<<"$row"
    check_eq "mode $mode: default rate in the page" "$(program_default "$binary" "$mode")" "$default"
    check_eq "mode $mode: permitted rates in the page" "$(program_rates "$binary" "$mode")" \
        "$(tr -d , <<<"$permitted")"
done
table_modes=$(sed -n '/^ *Mode  *Default rate/,/^$/p' <<<"$text" | sed -n 's/^ *\([A-Z][A-Z0-9]*\)  *[0-9].*/\1/p')
check_eq "the modes table lists the program's modes, no more" "$(sort <<<"$modes")" "$(sort <<<"$table_modes")"

finish
