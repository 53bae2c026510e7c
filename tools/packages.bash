# Sourced by the tools: messages, and the Debian packages a tool needs.
# The caller sets `tool` to its own name first; a tool that cannot get what
# it needs exits with `missing_status` (1 unless the caller sets it).

say() { printf '%s: %s\n' "$tool" "$*" >&2; }

# apt refuses at once, rather than waiting, when another apt holds the
# package lists' or the archives' lock (DPkg::Lock::Timeout waits for
# dpkg's alone): such a refusal is tried again for up to this long.
apt_lock_wait=900
# The project's installers take turns on this file, as the Python tools'
# do (tools/kernel/process/packages.py).
installer_lock=/var/cache/apt/trace-survival-check-installer.lock

apt_get() {
    local deadline=$((SECONDS + apt_lock_wait))
    while true; do
        if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@" >"$log" 2>&1; then
            return 0
        fi
        grep -q -e 'Could not get lock' -e 'Unable to lock' -e 'Unable to acquire the dpkg frontend lock' "$log" &&
            ((SECONDS < deadline)) || return 1
        sleep 2
    done
}

install_packages() {
    if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
        say "missing: $*; install them (apt-get install $*) or run this as root"
        exit "${missing_status:-1}"
    fi
    say "installing: $*"
    local log status=0
    log=$(mktemp)
    mkdir -p "${installer_lock%/*}"
    {
        flock 9
        apt_get update -qq && apt_get install -y -qq --no-install-recommends "$@" || status=$?
    } 9>>"$installer_lock"
    if ((status != 0)); then
        cat "$log" >&2
        rm -f "$log"
        say "could not install: $*"
        exit "${missing_status:-1}"
    fi
    rm -f "$log"
}

# Each argument is WHAT=PACKAGE: a command on PATH, or an absolute path of a
# file, and the Debian package that brings it. What is missing is installed
# in one apt-get call.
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
