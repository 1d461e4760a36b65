#!/bin/bash
# The README's upgrade block on a clone, as a user has one: after a new
# commit upstream, its lines run as written in the folder that holds the
# clone (git pull brings the commit, scripts/deb builds it), and its
# apt-get line's path names one package, of the new commit's version,
# which sorts after the version the clone built before the pull. The
# apt-get line itself needs a machine of its own: the live case upgrade
# runs it, as written, over the previous build.
#
# Usage: readme_upgrade.sh SOURCE_DIR
. "$(dirname "$0")/lib.sh"

source=$1
readme=$source/README.md

for tool in git dpkg-buildpackage dpkg-deb; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps package)"
done
git -C "$source" rev-parse -q --verify HEAD >/dev/null 2>&1 || skip "$source is no git checkout"
# The README's path is the amd64 build's.
[[ $(dpkg --print-architecture) == amd64 ]] || skip "the README's apt-get line names build/deb/amd64, this is $(dpkg --print-architecture)"

# The section's first code block, unindented.
block=$(awk '$0 == "## Upgrade and removal" { on = 1; next } on && /^#/ { exit }
    on && /^    / { inside = 1; print substr($0, 5); next } inside { exit }' "$readme")
install=$(grep '^apt-get install ' <<<"$block")
steps=$(grep -v '^apt-get ' <<<"$block")
[[ -n $install && $steps == *"scripts/deb"* ]] || { fail "no upgrade block with scripts/deb and apt-get install in the README: [$block]"; finish; }

upstream=$scratch/upstream
if ! git clone -q "$source" "$upstream" || ! git clone -q "$upstream" "$scratch/trelvin"; then
    fail "cloning the tree failed"
    finish
fi
before=$("$scratch/trelvin/scripts/deb" -V)
# A commit upstream, a minute after the clone's (the version has the
# commit's time to the second).
when=@$(($(git -C "$upstream" log -1 --format=%ct) + 60))
GIT_AUTHOR_DATE=$when GIT_COMMITTER_DATE=$when \
    git -C "$upstream" -c user.name=upstream -c user.email=upstream@invalid commit -q --allow-empty -m "a change upstream" ||
    { fail "the commit upstream failed"; finish; }

if (cd "$scratch" && bash -e -c "$steps") >"$scratch/steps.log" 2>&1; then
    pass "the README's lines before apt-get ran"
else
    tail -n 20 "$scratch/steps.log" >&2
    fail "the README's lines before apt-get failed"
    finish
fi
check_eq "git pull brought the commit upstream" "$(git -C "$upstream" rev-parse HEAD)" "$(git -C "$scratch/trelvin" rev-parse HEAD)"
path=${install#apt-get install -y }
mapfile -t debs < <(cd "$scratch/trelvin" && compgen -G "$path")
check_eq "the apt-get line's path names one package" 1 "${#debs[@]}"
if ((${#debs[@]} == 1)); then
    after=$(dpkg-deb -f "$scratch/trelvin/${debs[0]}" Version)
    check_eq "its version is the new commit's" "$("$scratch/trelvin/scripts/deb" -V)" "$after"
    check "its version $after sorts after the one before the pull, $before" dpkg --compare-versions "$after" gt "$before"
fi
finish
