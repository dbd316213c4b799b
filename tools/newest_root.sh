#!/usr/bin/env bash
# A root of Debian's development suite, for the interpreters that are newer
# than this machine's own: its python3.14 and python3.15 (with their headers
# and venv), a current GCC and Clang, valgrind, and its own PostgreSQL and
# MariaDB servers for the suite to start.
#
#   tools/newest_root.sh path            make the root if needed; print its path
#   tools/newest_root.sh run DIR CMD...  run CMD in the root (as root), with
#                                        /proc, /sys, /dev and the folder DIR
#                                        bound at their own paths
#
# The root lives outside the work tree (ZELKOR_NEWEST_ROOT, default
# /var/tmp/zelkor-newest-root) and is reused while it is less than a day old
# and made from the same package list; otherwise it is made afresh.
# Exit status 3: the root cannot be made here (no root rights, no debootstrap,
# no archive); the message on stderr says which.
set -euo pipefail

root=${ZELKOR_NEWEST_ROOT:-/var/tmp/zelkor-newest-root}
suite=sid
packages=(
    python3.14 python3.14-dev python3.14-venv
    python3.15 python3.15-dev python3.15-venv
    g++ clang cmake make valgrind ca-certificates
    postgresql mariadb-server
)
ready=$root/.zelkor-root-ready
max_age_minutes=1440

cannot() {
    echo "newest_root: cannot make the root: $*" >&2
    exit 3
}

log() { echo "newest_root: $*" >&2; }

# The Debian archive this machine installs from, read from its own apt
# sources, so that the root reaches the same mirror or cache: the source of
# Debian's packages, or, before apt has fetched any list, the one that serves
# this machine's own release.
debian_archive() {
    local codename
    {
        apt-get indextargets --format '$(REPO_URI)' 'Origin: Debian' 'Label: Debian' 'Created-By: Packages' 2>/dev/null
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
        [[ -z $codename ]] ||
            apt-get indextargets --no-release-info --format '$(REPO_URI)' "Release: $codename" \
                'Created-By: Packages' 2>/dev/null
    } | grep -v -- '-security' | head -n 1 | sed 's:/*$::'
}

wanted_stamp() {
    printf '%s\n' "$suite" "${packages[@]}"
}

is_fresh() {
    [[ -f $ready ]] && [[ $(sed 1d "$ready") == "$(wanted_stamp)" ]] &&
        [[ -n $(find "$ready" -mmin "-$max_age_minutes") ]]
}

# What the machine's pip knows: its configuration, the local index folders
# it names, and the CA certificates it trusts. Hard links where the root
# shares a file system with the folder (the indexes are several GB).
copy_pip_setup() {
    local conf dir
    for conf in /etc/pip.conf /etc/xdg/pip /root/.config/pip /root/.pip; do
        [[ -e $conf ]] || continue
        mkdir -p "$root$(dirname "$conf")"
        cp -a "$conf" "$root$(dirname "$conf")/"
    done
    for conf in /etc/pip.conf /etc/xdg/pip/pip.conf /root/.config/pip/pip.conf /root/.pip/pip.conf; do
        [[ -f $conf ]] || continue
        # Folders named by find-links, index-url, extra-index-url, constraint...
        for dir in $(grep -oE '(file://)?/[^[:space:]]+' "$conf" | sed 's,^file://,,'); do
            [[ -e $dir && ! -e $root$dir ]] || continue
            [[ -d $dir ]] || dir=$(dirname "$dir")
            # A simple index's pages link to files beside it.
            [[ $(basename "$dir") == simple ]] && dir=$(dirname "$dir")
            [[ -e $root$dir ]] && continue
            mkdir -p "$root$(dirname "$dir")"
            cp -al "$dir" "$root$dir" 2>/dev/null || cp -a "$dir" "$root$dir"
        done
    done
    mkdir -p "$root/usr/local/share/ca-certificates/machine"
    cp -a /etc/ssl/certs/ca-certificates.crt "$root/usr/local/share/ca-certificates/machine/machine.crt"
}

make_root() {
    command -v debootstrap >/dev/null || cannot "debootstrap is not installed (Debian package debootstrap)"
    local archive
    archive=$(debian_archive)
    [[ -n $archive ]] || cannot "no Debian archive in this machine's apt sources"
    if command -v curl >/dev/null; then
        curl -fsS -o /dev/null "$archive/dists/$suite/InRelease" ||
            cannot "the archive $archive has no $suite suite or cannot be reached"
    fi
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
        cannot "something is still mounted under $root; not removing it"
    fi
    log "making $root from $archive $suite"
    rm -rf "$root"
    mkdir -p "$root"
    local start=$SECONDS
    # The signatures of the suite are checked against this machine's keyring.
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$suite" "$root" "$archive" >"$root.debootstrap.log" 2>&1 ||
        cannot "debootstrap failed; see $root.debootstrap.log"
    log "debootstrap: $((SECONDS - start)) s"
    # The development suite's Release files are often past their Valid-Until
    # on a mirror or cache that is not current; their signatures still count.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/80zelkor-valid-until"
    echo "deb $archive $suite main" >"$root/etc/apt/sources.list"
    rm -f "$root/etc/apt/sources.list.d/"*
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # No service starts inside the root when its package is installed.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    start=$SECONDS
    in_root /bin/sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $(printf '%s ' "${packages[@]}")" \
        >"$root.packages.log" 2>&1 || cannot "installing the packages failed; see $root.packages.log"
    copy_pip_setup
    in_root update-ca-certificates >>"$root.packages.log" 2>&1
    log "packages: $((SECONDS - start)) s"
    { date -u +%FT%TZ; wanted_stamp; } >"$ready"
}

# CMD in the root inside a mount namespace of its own: the bound folders
# vanish with the namespace when CMD ends, however it ends.
in_root() {
    unshare --mount --propagation private -- /bin/bash -c '
        set -e
        root=$1; shift
        for dir in /proc /sys /dev $ZELKOR_ROOT_BIND; do
            mkdir -p "$root$dir"
            mount --rbind "$dir" "$root$dir"
            mount --make-rslave "$root$dir"
        done
        status=0
        chroot "$root" /usr/bin/env -u ZELKOR_ROOT_BIND "$@" || status=$?
        for dir in $ZELKOR_ROOT_BIND /dev /sys /proc; do
            umount -R "$root$dir" || umount -lR "$root$dir"
        done
        exit $status
    ' in_root "$root" "$@"
}

ensure_root() {
    [[ $(id -u) == 0 ]] || cannot "it needs root rights (debootstrap, chroot and mounts)"
    # It may be removed and made again: never a top-level folder.
    [[ $root == /?*/?* && $root != *..* ]] || cannot "ZELKOR_NEWEST_ROOT=$root is not a folder it may replace"
    exec 9>"$root.lock"
    # Shared while the root is used, so that runs go side by side; taken
    # alone only to make it afresh, once no run is inside.
    flock -s 9
    is_fresh && return
    flock -x 9
    is_fresh || make_root
    flock -s 9
}

case ${1:-} in
    path)
        ensure_root
        echo "$root"
        ;;
    run)
        [[ $# -ge 3 ]] || { echo "usage: $0 run DIR CMD..." >&2; exit 2; }
        dir=$(realpath "$2")
        shift 2
        ensure_root
        ZELKOR_ROOT_BIND=$dir in_root "$@"
        ;;
    *)
        echo "usage: $0 path | run DIR CMD..." >&2
        exit 2
        ;;
esac
