#!/usr/bin/env bash
# Runs the test command as CI does, on a freshly installed Debian 12 root
# limited to some of this machine's processors, and prints how long each of
# its phases took. As root, on a Debian 12 host with debootstrap:
#
#   bench/ci/fresh_root.sh [test|run] [REF] [CPUS]    (default: test HEAD 0,1)
#
# The root is made once with debootstrap from the host's own package sources
# and kept as a tarball beside the runs (OMBRIX_ROOTS, default
# /var/tmp/ombrix-roots); each run unpacks a new copy of it, clones the
# REF into it and runs there, under `taskset -c CPUS`, either the test command
# (`CI=true bash .ci/run`) or the run command (scripts/run.sh, until the API
# answers /api/health); its log is left in OMBRIX_ROOTS/run-<time>.log. The
# disk that the run added is measured too. Nothing else on the machine is changed: the
# mounts are the root's own and are undone when the run ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-test}
ref=${2:-HEAD}
cpus=${3:-0,1}
commit=$(git rev-parse "$ref")
case $mode in
  test) command='CI=true bash .ci/run </dev/null' ;;
  run)
    # The program runs in the foreground: it is taken as started once its API
    # answers, and then stopped by its process id.
    command='bash scripts/run.sh </dev/null >/tmp/run.log 2>&1 & script=$!
      until curl -fsS http://127.0.0.1:7777/api/health 2>/dev/null; do
        kill -0 $script 2>/dev/null || { cat /tmp/run.log; exit 1; }; sleep 1
      done; echo; kill -INT $script; wait $script || true' ;;
  *) echo "usage: $0 [test|run] [REF] [CPUS]" >&2; exit 2 ;;
esac
roots=${OMBRIX_ROOTS:-/var/tmp/ombrix-roots}
mkdir -p "$roots"

if [[ ! -f $roots/base.tar ]]; then
  command -v debootstrap >/dev/null || apt-get install -y --no-install-recommends debootstrap
  mirror=$(grep -m1 -oE '^URIs: *http[^ ]+' /etc/apt/sources.list.d/debian.sources 2>/dev/null | awk '{print $2}' ||
    grep -m1 -oE '^deb +http[^ ]+' /etc/apt/sources.list | awk '{print $2}')
  rm -rf "$roots/base" && mkdir -p "$roots/base"
  debootstrap bookworm "$roots/base" "$mirror"
  # The sources a fresh installation has: the host's own.
  rm -f "$roots/base/etc/apt/sources.list"
  cp -a /etc/apt/sources.list.d/debian.sources "$roots/base/etc/apt/sources.list.d/" 2>/dev/null ||
    cp /etc/apt/sources.list "$roots/base/etc/apt/sources.list"
  tar -C "$roots/base" -cf "$roots/base.tar" .
  rm -rf "$roots/base"
fi

stamp=$(date -u +%Y%m%dT%H%M%S)
root=$roots/run-$stamp
log=$roots/run-$stamp.log
mkdir -p "$root"
tar -C "$root" -xf "$roots/base.tar"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
# The root is a mount of its own, as a machine's root is: the tests' network
# namespaces make their mounts private from it.
mount --bind "$root" "$root"
mounted+=("$root")
for fs in proc sys dev dev/pts dev/shm run tmp; do
  case $fs in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
    dev/pts | dev/shm) continue ;;
    run | tmp) mount -t tmpfs "$fs" "$root/$fs" ;;
  esac
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The certificate authorities that this host trusts beyond Debian's own (a
# network whose registry traffic passes a proxy of its own needs them), taken
# in when the root installs ca-certificates.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi

# The clone, as a user makes it: git first, as the README says.
git bundle create "$root/ombrix.bundle" "$ref" >/dev/null 2>&1
before=$(du -sxB1M "$root" | cut -f1)
{
  echo "== $mode: commit $commit on processors $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
  SECONDS=0
  taskset -c "$cpus" chroot "$root" /bin/bash -c "
    set -e
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null
    git clone -q /ombrix.bundle /ombrix && cd /ombrix && git checkout -q $commit
    echo \"== git and the clone: \${SECONDS}s\"
    $command
  " 2>&1 && status=0 || status=$?
  echo "== status $status after ${SECONDS}s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "== disk added: $(($(du -sxB1M "$root" | cut -f1) - before)) MB, of which the clone with its build trees $(du -sxB1M "$root/ombrix" | cut -f1) MB"
} 2>&1 | tee "$log"
