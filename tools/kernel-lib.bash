# Shared by check-kernel and kernel-matrix: messages, the packages a step
# needs, and the static builds of the program. Sourced; the caller sets
# `tool` to its own name first.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Status 2, like every other way of getting no verdict.
missing_status=2
# shellcheck source=tools/packages.bash
source "$repo_root/tools/packages.bash"

# Status 2 means that no verdict came back, for whatever reason.
give_up() {
    say "$*"
    exit 2
}

# The caller's `usage` tells how to do better.
usage_error() {
    say "$1"
    usage >&2
    exit 2
}

# Seconds since the epoch, to a tenth.
now() { printf '%s\n' "${EPOCHREALTIME/,/.}"; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The static build of the program for a build name (amd64, i386, arm64):
# the CMake preset and the compiler it needs.
preset_of() {
    case $1 in
    amd64) echo static ;;
    i386) echo i386 ;;
    arm64) echo arm64 ;;
    esac
}

need_toolchain() {
    need cmake=cmake make=make g++=g++ /usr/include/stdio.h=libc6-dev
    case $1 in
    i386) need i686-linux-gnu-g++=g++-i686-linux-gnu ;;
    arm64) need aarch64-linux-gnu-g++=g++-aarch64-linux-gnu ;;
    esac
}

# Builds the program for BUILD and prints the executable's path.
build_program() {
    local build=$1 preset log
    preset=$(preset_of "$build")
    need_toolchain "$build"
    log=$(mktemp)
    if ! (cd "$repo_root" && cmake --preset "$preset" &&
        cmake --build --preset "$preset" --target trace-survival-check) >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        give_up "the $build build failed (cmake --preset $preset)"
    fi
    rm -f "$log"
    printf '%s\n' "$repo_root/build-$preset/trace-survival-check"
}
