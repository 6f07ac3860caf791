#!/usr/bin/env bash
# Installs the Debian packages one purpose needs:
#
#   tools/deps.sh run     building and running korvex and korvex-demo
#   tools/deps.sh test    the above, and the tests, sanitizer and fuzz builds
#                         (the test build also compiles the benchmarks)
#   tools/deps.sh bench   the above, and the tools the benchmark scripts drive
#
# A purpose includes the ones above it. Packages already installed are left
# as they are.
set -euo pipefail
purpose="${1:-run}"

# Compilers and build tools, the libraries CMake finds for the programs
# (Qt6 Widgets, CURL, OpenSSL, SQLite3, Boost headers), the CJK font the
# windows draw with, CA certificates for the exchange, sqlite3 to make a new
# pexor.DB and setcap for the webhook's port.
RUN_PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev fonts-noto-cjk
  libcurl4-openssl-dev libssl-dev ca-certificates
  libboost-dev libsqlite3-dev sqlite3 libcap2-bin
)
# GoogleTest and GoogleMock (GTest), nlohmann-json (the fakes of the tests and
# the JSON benchmark), simdjson (the JSON benchmark), Ninja, Xvfb (an X server
# whose end the program must survive), and clang with its
# libFuzzer runtime for the fuzz build.
TEST_PACKAGES=(
  ninja-build xvfb
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libsimdjson-dev
  clang libclang-rt-14-dev
)
# The load generator and the reference server of the intake benchmark.
BENCH_PACKAGES=(wrk nginx-light)

case "$purpose" in
  run) packages=("${RUN_PACKAGES[@]}") ;;
  test) packages=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  bench) packages=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# nginx is only a tool of the benchmark: its package must not leave a web
# server running or enabled on port 80, the webhook's port. While these
# packages are installed, a policy-rc.d refuses every service start (both
# invoke-rc.d and deb-systemd-invoke obey it); afterwards the service a new
# package brought is disabled, and stopped should it run anyway.
new_services=()
for p in "${missing[@]}"; do
  case "$p" in nginx*) new_services+=(nginx) ;; esac
done
policy=/usr/sbin/policy-rc.d
placed_policy=0
restore_policy() {
  if [ "$placed_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi
}
if [ ${#new_services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  trap restore_policy EXIT
  printf '#!/bin/sh\n# Placed by korvex tools/deps.sh during an install; removed after it.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  placed_policy=1
fi

$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
restore_policy
placed_policy=0

for service in ${new_services[@]+"${new_services[@]}"}; do
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable "$service.service" >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then $SUDO systemctl stop "$service.service" >/dev/null 2>&1 || true; fi
  fi
  if command -v update-rc.d >/dev/null && [ -e "/etc/init.d/$service" ]; then
    $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
    $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
done
