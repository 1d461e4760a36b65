#!/bin/bash
# systemd's own exposure rating (0, the best, to 10) of both units as they
# are installed: the panel's trelvin@.service at most 2.0 and the example
# touch consumer unit at most 3.0. A sandboxing line lost or misspelled
# (which systemd ignores) raises the rating.
#
# Usage: security.sh BUILD_DIR SOURCE_DIR
# Works offline and without systemd running, on a root directory made of
# the installed tree with the example unit copied in as the README says.
. "$(dirname "$0")/lib.sh"

build=$1
source=$2

need_systemd_analyze

install_root "$build"
mkdir -p "$root/etc/systemd/system"
cp "$source/dist/examples/zarvonix-consumer@.service" "$root/etc/systemd/system/"

# unit | the highest rating it may have
cases=(
    "trelvin@ttyS1.service|2.0"
    "zarvonix-consumer@sys-devices-virtual-input-input5-event3.service|3.0"
)
for entry in "${cases[@]}"; do
    unit=${entry%|*}
    limit=${entry#*|}
    status=0
    # --threshold counts in tenths.
    systemd-analyze security --offline=yes --root="$root" --threshold="${limit/./}" "$unit" \
        >"$scratch/security" 2>&1 || status=$?
    rating=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$scratch/security")
    if ((status == 0)) && [[ -n $rating ]]; then
        pass "$unit: exposure $rating, at most $limit"
    else
        cat "$scratch/security" >&2
        fail "$unit: exposure ${rating:-unknown}, above $limit (status $status)"
    fi
done

finish
