# shellcheck shell=sh
# apt_arch ARCH STATE PROGRAM [ARG...]: runs apt-get or apt-cache (PROGRAM)
# for the Debian packages of architecture ARCH, with package lists and
# downloads of its own under STATE. apt reads no dpkg status there, so it
# takes nothing as installed and never plans to replace a host package: the
# host's own libraries (libc6 in particular) stay as they are, whatever the
# foreign architecture's packages depend on. "apt_arch ARCH STATE apt-get
# update" fetches the lists; download, show and depends work from them.
# Callers side by side take turns.
apt_arch() {
    _apt_arch=$1
    _apt_state=$2
    _apt_program=$3
    shift 3
    mkdir -p "$_apt_state/lists/partial" "$_apt_state/cache/archives/partial" || return 1
    # One apt at a time on these lists: an update fails on another's lock,
    # and a reader could meet them half renewed.
    flock "$_apt_state/.lock" "$_apt_program" -q -o APT::Architecture="$_apt_arch" -o APT::Architectures::="$_apt_arch" \
        -o Dir::State::Lists="$_apt_state/lists" -o Dir::Cache="$_apt_state/cache" \
        -o Dir::State::status=/dev/null -o Acquire::Languages=none "$@"
}
