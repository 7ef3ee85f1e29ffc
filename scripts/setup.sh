# setup.sh -- shared part of ./run and ./test: installs the Debian packages the
# build (and, for ./test, the test suite) needs, then configures and builds build/.
# Sourced with bash; everything it prints goes to standard error, so that ./run
# leaves standard output to the node.

set -euo pipefail

TOVRAK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TOVRAK_JOBS="$(nproc 2>/dev/null || echo 2)"

# What building the node and its unit tests takes (CMake looks for GTest and
# /usr/bin/python3 when it configures build/).
TOVRAK_BUILD_PKGS=(build-essential cmake libboost1.81-dev libgtest-dev libbenchmark-dev python3)
# What the whole suite adds: the Windows cross-build and Wine to run it, pytest,
# the tools the end-to-end tests drive (ip netns, unshare and nsenter, curl, strace),
# and the browser that the chat page is tested in.
TOVRAK_TEST_PKGS=(g++-mingw-w64-x86-64-posix wine wine64 python3-pytest iproute2 util-linux curl strace
                  chromium chromium-driver python3-selenium)

tovrakLog() { printf '[setup] %s\n' "$*" >&2; }

# tovrakEnsurePackages PKG... -- installs those of PKG that are not installed yet.
tovrakEnsurePackages() {
    local missing=() p
    for p in "$@"; do
        if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
            missing+=("$p")
        fi
    done
    ((${#missing[@]})) || return 0

    local sudo=()
    if [[ "$(id -u)" != 0 ]]; then
        command -v sudo >/dev/null || { tovrakLog "missing ${missing[*]}, and not root and no sudo"; return 1; }
        sudo=(sudo)
    fi
    tovrakLog "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    local apt=(apt-get -y -q -o Dpkg::Use-Pty=0 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q update >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends "${missing[@]}" </dev/null >&2
}

# tovrakBuild [CMAKE-OPTION...] -- configures build/ (first time, or when options
# are given) and builds it with all cores.
tovrakBuild() {
    local dir="$TOVRAK_ROOT/build"
    if [[ ! -f "$dir/CMakeCache.txt" || $# -gt 0 ]]; then
        cmake -S "$TOVRAK_ROOT" -B "$dir" "$@" >&2
    fi
    cmake --build "$dir" -j "$TOVRAK_JOBS" >&2
}

# tovrakBuildWindows -- cross-builds build-win/tovrak-lan.exe with MinGW-w64.
tovrakBuildWindows() {
    local dir="$TOVRAK_ROOT/build-win"
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
        cmake -S "$TOVRAK_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$TOVRAK_ROOT/cmake/mingw-w64.cmake" >&2
    fi
    cmake --build "$dir" -j "$TOVRAK_JOBS" --target tovrak-lan >&2
}
