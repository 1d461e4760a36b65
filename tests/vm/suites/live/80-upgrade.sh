# shellcheck shell=dash
# An upgrade with apt-get, as the README gives it: the panel's unit runs
# the previous build's program (the release's version, made by
# tests/vm/deb-previous.sh and passed as /tv/pkg/trelvin-previous.deb);
# the README's apt-get line, run as written where scripts/deb leaves the
# new build (the suite's package, a snapshot's version, under
# build/deb/amd64), installs it over that, and when apt-get
# has returned the unit runs the new program, holding the line with the
# link to the node, with no step of anyone's but the install.

PREVIOUS_DEB=/tv/pkg/trelvin-previous.deb

# Milliseconds since boot, as systemd's monotonic timestamps count them.
uptime_ms() {
    local up
    up=$(cut -d' ' -f1 /proc/uptime)
    echo $((${up%.*} * 1000 + (1${up#*.} - 100) * 10))
}

# The version dpkg has for trelvin.
installed_version() {
    dpkg-query -W -f '${Version}' trelvin 2>/dev/null
}

# The apt-get line of the README's upgrade block, its first of the section.
readme_upgrade_install() {
    awk '/^## Upgrade and removal$/ { on = 1; next } on && /^#/ { exit }
        on && /^    apt-get install / { print substr($0, 5); exit }' /tv/README.md
}

upgrade_case() {
    local previous new before pid exe started ended active line
    [ -f "$PREVIOUS_DEB" ] || { bad "no previous package $PREVIOUS_DEB"; return; }
    previous=$(dpkg-deb -f "$PREVIOUS_DEB" Version)
    new=$(dpkg-deb -f /tv/pkg/trelvin.deb Version)
    dpkg --compare-versions "$new" gt "$previous" ||
        { bad "the new package's version $new is not above the previous one's, $previous"; return; }
    mkdir -p "$W/pkg"
    cp "$PREVIOUS_DEB" "$W/pkg/trelvin_${previous}_amd64.deb"

    # The previous build, installed (over the suite's, so a downgrade here)
    # and running.
    apt-get install -y --allow-downgrades "$W/pkg/trelvin_${previous}_amd64.deb" >"$W/apt.out" 2>&1 ||
        { bad "apt-get install of the previous package failed: $(tail -n 5 "$W/apt.out" | tr '\n' ' ')"; return; }
    [ "$(installed_version)" = "$previous" ] || { bad "installed is '$(installed_version)', expected $previous"; return; }
    systemctl restart "$UNIT" || bad "systemctl restart $UNIT failed"
    expect_active "with the previous build" "$UNIT" || { journal_on_failure "$UNIT"; return; }
    before=$(unit_pid "$UNIT")
    [ "$("$TRELVIN" --version)" = "trelvin $previous" ] ||
        bad "the previous build's trelvin --version is '$("$TRELVIN" --version)', expected 'trelvin $previous'"

    # The upgrade, the README's apt-get line as written, in a tree where
    # scripts/deb has left the new build.
    line=$(readme_upgrade_install)
    [ -n "$line" ] || { bad "no apt-get install line in the README's upgrade block"; return; }
    mkdir -p "$W/tree/build/deb/amd64"
    cp /tv/pkg/trelvin.deb "$W/tree/build/deb/amd64/trelvin_${new}_amd64.deb"
    started=$(uptime_ms)
    (cd "$W/tree" && sh -e -c "$line") >"$W/apt.out" 2>&1 ||
        { bad "the README's '$line' failed: $(tail -n 5 "$W/apt.out" | tr '\n' ' ')"; return; }
    ended=$(uptime_ms)
    [ "$(installed_version)" = "$new" ] || bad "after the upgrade, installed is '$(installed_version)', expected $new"
    grep -q 'already the newest version' "$W/apt.out" && bad "apt-get kept the installed package: $(cat "$W/apt.out")"

    # Right after apt-get: the new program runs, ready, with the link.
    unit_state_is "$UNIT" active ||
        bad "after apt-get the unit is $(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" SubState), expected active"
    pid=$(unit_pid "$UNIT")
    if [ -z "$pid" ] || [ "$pid" = "$before" ]; then
        bad "the unit's process is '$pid' after the upgrade, was $before: not restarted"
    fi
    exe=$(readlink "/proc/$pid/exe" 2>&1)
    [ "$exe" = "$TRELVIN" ] || bad "/proc/$pid/exe is '$exe', expected $TRELVIN (the installed file, not a deleted one)"
    [ "$("$TRELVIN" --version)" = "trelvin $new" ] ||
        bad "after the upgrade trelvin --version is '$("$TRELVIN" --version)', expected 'trelvin $new'"
    link_is "$(standin_node)" || bad "after the upgrade $LINK is $(link_state)"
    [ "$(unit_prop "$UNIT" StatusText)" = "$(holding_status /dev/ttyS1)" ] ||
        bad "after the upgrade the status is '$(unit_prop "$UNIT" StatusText)'"
    active=$(unit_prop "$UNIT" ActiveEnterTimestampMonotonic)
    info "upgrade $previous -> $new: apt-get install took $((ended - started)) ms, the new run ready (unit active) $((active / 1000 - started)) ms after it began; pid $before -> $pid, /proc/$pid/exe $exe, $("$TRELVIN" --version)"
    journal_on_failure "$UNIT"
}

boot 2
register upgrade upgrade_case
