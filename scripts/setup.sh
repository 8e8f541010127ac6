#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, where missing.
#   scripts/setup.sh          what `make`, `make test`, `make demo`, `make bench` and .ci/run use
#   scripts/setup.sh --fuzz   also clang and its runtime, for -DCIRRUSVOL_FUZZ=ON
#   scripts/setup.sh --ppc    also the 32-bit PowerPC cross compiler, qemu-user to run
#                             its programs and GoogleTest's source (make test-ppc)
set -euo pipefail
# Compiler and build; libcurl (OpenSSL flavour), OpenSSL and libfuse3 for the
# program; cpp-httplib (which pulls zlib and brotli for its pkg-config file) and
# nlohmann-json for the emulator; GoogleTest; fusermount3 for mounting; curl and
# python3 for the end-to-end test and the benchmark; rsync, vim and sqlite3 for the
# end-to-end tests (programs that save, swap and journal as people use them).
pkgs=(build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev libfuse3-dev fuse3
      libcpp-httplib-dev nlohmann-json3-dev libgtest-dev curl python3 rsync vim sqlite3)
if [ "${1:-}" = "--fuzz" ]; then
    pkgs+=(clang libclang-rt-14-dev)
fi
if [ "${1:-}" = "--ppc" ]; then
    pkgs+=(g++-powerpc-linux-gnu qemu-user googletest)
fi
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    # apt-get shows each download, unpacking and set-up as it happens.
    echo "installing the packages the build needs: ${missing[*]}"
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
    echo "packages installed"
fi
