#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing. Installs only when it may (root, or sudo without a password);
# otherwise it names the missing packages and stops.
set -euo pipefail

packages=(g++ cmake make pkg-config zlib1g-dev libsodium-dev libmicrohttpd-dev libgtest-dev libgmock-dev
          libbenchmark-dev iputils-ping monitoring-plugins-basic procps)
if [[ "${1:-}" == "--test" ]]; then
    # prometheus: a real server and promtool for zeb-listen --prometheus;
    # lintian judges the Debian package; bindfs stands for a network file
    # system whose server stops; chromium, headless, loads zeb-listen's pages;
    # stress-ng makes the busy machine of scripts/busy-suite.sh.
    packages+=(clang libclang-rt-14-dev valgrind dpkg-dev libfaketime iproute2 util-linux
               prometheus lintian bindfs strace chromium stress-ng)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
    sudo=()
elif sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another install running at the same time (a second build, a test) holds
# dpkg's lock for a while: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock[@]}" update -qq
"${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
