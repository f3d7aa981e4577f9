#!/bin/sh
# Runs a command inside an arm64 Debian chroot, through qemu-aarch64-static and
# binfmt_misc, with Python, NumPy, SciPy, pytest and pyriemann for aarch64:
#   aarch64_chroot.sh ROOT RUNDIR COMMAND [FILE...]
# The chroot is made once under ROOT (debootstrap of Debian's own arm64 packages from
# the mirror apt uses here, or DEBIAN_MIRROR; then a venv at /opt/venv with PyPI's
# aarch64 wheels) and reused while ROOT/.ready exists. Each run copies the FILEs
# (files or folders) into a fresh /RUNDIR inside the chroot, runs `sh -c COMMAND`
# there with the venv first on PATH, and leaves what it wrote in ROOT/RUNDIR. What the
# run mounts (binfmt_misc, proc, /dev) is unmounted and the qemu-aarch64 handler it
# enabled is disabled again on every exit, failure included.
# binutils is there for the test that reads the module's exports with nm (a chroot
# made before it was added lacks it: remove ROOT to make it anew).
# Debian's multiarch python3:arm64 is not an alternative: installing it removes the
# host's own python3.
set -eu
[ $# -ge 3 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
root=$(realpath -m "$1")
rundir=$2
command=$3
shift 3

[ "$(id -u)" = 0 ] || { echo "aarch64_chroot: needs root (debootstrap, mount, chroot)" >&2; exit 1; }
for tool in debootstrap qemu-aarch64-static update-binfmts; do
    command -v "$tool" >/dev/null || { echo "aarch64_chroot: $tool is missing (make aarch64-tools)" >&2; exit 1; }
done

mounted=""
enabled=""
binfmt_mounted=""
child=""
teardown() {
    status=$?
    set +e
    if [ -n "$child" ]; then kill -TERM -- "-$child" 2>/dev/null && sleep 2; kill -KILL -- "-$child" 2>/dev/null; fi
    for m in $mounted; do umount "$m" || umount -l "$m"; done
    [ -z "$enabled" ] || update-binfmts --disable qemu-aarch64 >/dev/null
    [ -z "$binfmt_mounted" ] || umount /proc/sys/fs/binfmt_misc
    exit $status
}
trap teardown EXIT
trap 'exit 130' INT TERM HUP

# One run at a time per chroot (make -j may start two).
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

# Mounts left under ROOT by a run that was killed outright go first: nothing below
# may delete or copy through a bound /dev.
for m in $(awk -v r="$root/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$m" || umount -l "$m"
done

# The kernel runs arm64 programs through qemu only while the handler is registered.
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    binfmt_mounted=1
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || ! grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64; then
    update-binfmts --enable qemu-aarch64
    enabled=1
fi

mirror() {
    if [ -n "${DEBIAN_MIRROR:-}" ]; then echo "$DEBIAN_MIRROR"; return; fi
    # The first Debian archive (not the security one) in apt's sources.
    { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
      grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}'; } |
        grep '/debian/\?$' | head -n 1
}

if [ ! -e "$root/.ready" ]; then
    rm -rf "$root"
    url=$(mirror)
    [ -n "$url" ] || { echo "aarch64_chroot: no Debian mirror in apt's sources; set DEBIAN_MIRROR" >&2; exit 1; }
    echo "+ debootstrap arm64 bookworm from $url into $root"
    debootstrap --arch arm64 --variant=minbase \
        --include=python3,python3-venv,python3-pip,python3-dev,ca-certificates,binutils bookworm "$root" "$url"
fi
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
for m in proc dev; do
    mkdir -p "$root/$m"
    if [ $m = proc ]; then mount -t proc proc "$root/proc"; else mount --bind /dev "$root/dev"; fi
    mounted="$root/$m $mounted"
done
# Inside, only the chroot's own settings: none of the host's pip or Python variables.
inside() {
    setsid chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/opt/venv/bin:/usr/bin:/bin /bin/sh -c "$1"
}
if [ ! -e "$root/.ready" ]; then
    echo "+ venv with aarch64 wheels in $root/opt/venv"
    inside "/usr/bin/python3 -m venv /opt/venv && pip install -q --disable-pip-version-check \
        --only-binary=:all: numpy scipy pytest pyriemann"
    touch "$root/.ready"
fi

rm -rf "${root:?}/$rundir"
mkdir -p "$root/$rundir"
for f in "$@"; do cp -r "$f" "$root/$rundir/"; done
echo "+ (aarch64 chroot, /$rundir) $command"
# In the background, in its own process group, so that a signal reaches the trap at
# once and the trap can stop everything the command started before unmounting.
inside "cd /$rundir && $command" &
child=$!
wait $child
