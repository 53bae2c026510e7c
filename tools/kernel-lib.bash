# Shared by check-kernel and kernel-matrix: messages, the packages a step
# needs, and the static builds of the program. Sourced; the caller sets
# `tool` to its own name first.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '%s: %s\n' "$tool" "$*" >&2; }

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

apt_updated=
install_packages() {
    if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
        give_up "missing: $*; install them (apt-get install $*) or run this as root"
    fi
    say "installing: $*"
    local log
    log=$(mktemp)
    if [[ -z $apt_updated ]]; then
        apt-get update -qq >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; give_up "apt-get update failed"; }
        apt_updated=yes
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
        >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; give_up "could not install: $*"; }
    rm -f "$log"
}

# Each argument is WHAT=PACKAGE: a command on PATH, or an absolute path of a
# file, and the Debian package that brings it.
need() {
    local item what missing=()
    for item in "$@"; do
        what=${item%%=*}
        if [[ $what == /* ]]; then
            [[ -e $what ]] && continue
        else
            command -v "$what" >/dev/null 2>&1 && continue
        fi
        [[ " ${missing[*]} " == *" ${item#*=} "* ]] || missing+=("${item#*=}")
    done
    ((${#missing[@]} == 0)) || install_packages "${missing[@]}"
}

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
