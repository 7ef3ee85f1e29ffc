# setup.sh -- shared part of ./run and ./test: installs the Debian packages the
# build (and, for ./test, the test suite) needs, then configures and builds build/.
# Sourced with bash; everything it prints goes to standard error, so that ./run
# leaves standard output to the node.

set -euo pipefail

TOVRAK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Parallel jobs for builds and ctest: all cores unless TOVRAK_JOBS is set.
TOVRAK_JOBS="${TOVRAK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# What building the node and its unit tests takes (CMake looks for GTest and
# /usr/bin/python3 when it configures build/).
TOVRAK_BUILD_PKGS=(build-essential cmake libboost1.81-dev libgtest-dev libbenchmark-dev python3)
# What the whole suite adds: the Windows cross-build, its installer (nsis) and Wine to
# run both, with a virtual display for the programs that open a window (xvfb); pytest;
# the tools the end-to-end tests drive (ip netns, unshare and nsenter, mount, curl,
# strace); what cpack needs for the Debian package (file, and dpkg-shlibdeps from
# dpkg-dev); the browser that the chat page is tested in; and clang with its
# sanitizer and libFuzzer runtimes for the fuzz targets (scripts/fuzz). A minimal
# Debian 12 has none of them.
TOVRAK_TEST_PKGS=(g++-mingw-w64-x86-64-posix nsis wine wine64 xvfb python3-pytest iproute2 util-linux mount
                  curl strace file dpkg-dev chromium chromium-driver python3-selenium clang libclang-rt-14-dev)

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

# tovrakBuildTree DIR [CMAKE-OPTION...] -- configures DIR (first time, or when
# options are given) and builds it with all cores.
tovrakBuildTree() {
    local dir="$1"
    shift
    if [[ ! -f "$dir/CMakeCache.txt" || $# -gt 0 ]]; then
        cmake -S "$TOVRAK_ROOT" -B "$dir" "$@" >&2
    fi
    cmake --build "$dir" -j "$TOVRAK_JOBS" >&2
}

# tovrakBuild [CMAKE-OPTION...] -- configures and builds build/.
tovrakBuild() {
    tovrakBuildTree "$TOVRAK_ROOT/build" "$@"
}

# tovrakBuildWindows -- cross-builds build-win/tovrak-lan.exe and tovrak-lan-tray.exe
# with MinGW-w64.
tovrakBuildWindows() {
    local dir="$TOVRAK_ROOT/build-win"
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
        cmake -S "$TOVRAK_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$TOVRAK_ROOT/cmake/mingw-w64.cmake" >&2
    fi
    cmake --build "$dir" -j "$TOVRAK_JOBS" --target tovrak-lan tovrak-lan-tray >&2
}

# ---- the legs of ./test -----------------------------------------------------------
#
# Each leg builds its own tree and runs the whole suite there with ctest; its status
# is ctest's. ./test may run several at once: their builds take turns (each build
# uses every core, and three at once would not fit in memory), their tests overlap.

# Stamps go to TOVRAK_STAMP_FD (./test points it at its own standard error while the
# legs' output goes to their logs).
tovrakStamp() { printf '[test] %s (%ds)\n' "$*" "$SECONDS" >&"${TOVRAK_STAMP_FD:-2}"; }

# tovrakLockedBuild COMMAND... -- runs COMMAND while no other leg builds.
tovrakLockedBuild() {
    mkdir -p "$TOVRAK_ROOT/build-logs"
    (
        flock 9
        "$@"
    ) 9>"$TOVRAK_ROOT/build-logs/.build.lock"
}

# tovrakCtest DIR [CTEST-OPTION...] -- the suite of a built tree, run through the
# caller's TOVRAK_CTEST_WRAP (a command and its options) if it sets one.
tovrakCtest() {
    local dir="$1"
    shift
    (cd "$dir" && "${TOVRAK_CTEST_WRAP[@]}" ctest -j "$TOVRAK_JOBS" --output-on-failure "$@" </dev/null)
}

tovrakBuildNormal() {
    tovrakBuild -DTOVRAK_WIN_EXE="$TOVRAK_ROOT/build-win/tovrak-lan.exe"
    tovrakStamp "normal: build/ built"
    tovrakBuildWindows
    tovrakStamp "normal: build-win/ built"
}

# normal: build/ and build-win/; the unit tests, the end-to-end tests, the packages
# and the Windows build under Wine.
tovrakLegNormal() {
    tovrakLockedBuild tovrakBuildNormal
    tovrakCtest "$TOVRAK_ROOT/build" "$@"
}

# asan: build-asan/, under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer; the unit and end-to-end tests.
tovrakLegAsan() {
    tovrakLockedBuild tovrakBuildTree "$TOVRAK_ROOT/build-asan" -DTOVRAK_SANITIZE=address
    tovrakStamp "asan: build-asan/ built"
    tovrakCtest "$TOVRAK_ROOT/build-asan" "$@"
}

# tsan: build-tsan/, under ThreadSanitizer; the unit and end-to-end tests.
tovrakLegTsan() {
    local dir="$TOVRAK_ROOT/build-tsan"
    tovrakLockedBuild tovrakBuildTree "$dir" -DTOVRAK_SANITIZE=thread
    tovrakStamp "tsan: build-tsan/ built"
    # TSan's runtime expects its memory at fixed places; under a kernel with more
    # address-space randomisation (vm.mmap_rnd_bits above 28 on recent kernels) it
    # stops at start with "unexpected memory mapping". Then this leg's processes, and
    # only they, run without randomisation (setarch -R, which everything ctest starts
    # inherits), rather than changing the machine's setting.
    local -a TOVRAK_CTEST_WRAP=()
    local out
    if ! out="$("$dir/unit_tests" --gtest_list_tests 2>&1 >/dev/null)" && grep -q "unexpected memory mapping" <<<"$out"; then
        tovrakStamp "tsan: running without address randomisation (setarch -R)"
        TOVRAK_CTEST_WRAP=(setarch "$(uname -m)" -R)
    fi
    tovrakCtest "$dir" "$@"
}

# fuzz: build-fuzz/ (clang with libFuzzer); every fuzz target for 20 s at once.
tovrakLegFuzz() {
    tovrakLockedBuild "$TOVRAK_ROOT/scripts/fuzz" --build
    tovrakStamp "fuzz: build-fuzz/ built"
    "$TOVRAK_ROOT/scripts/fuzz" 20
}

# locks: build-tsa/ (clang's thread-safety analysis as errors, scripts/lockcheck);
# compiled, nothing run.
tovrakLegLocks() {
    tovrakLockedBuild "$TOVRAK_ROOT/scripts/lockcheck"
}
