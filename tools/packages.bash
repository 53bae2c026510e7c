# Sourced by the tools: messages, and the Debian packages a tool needs.
# The caller sets `tool` to its own name first; a tool that cannot get what
# it needs exits with `missing_status` (1 unless the caller sets it).

say() { printf '%s: %s\n' "$tool" "$*" >&2; }

apt_updated=
install_packages() {
    if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
        say "missing: $*; install them (apt-get install $*) or run this as root"
        exit "${missing_status:-1}"
    fi
    say "installing: $*"
    local log status=0
    log=$(mktemp)
    if [[ -z $apt_updated ]]; then
        apt-get update -qq >"$log" 2>&1 || status=$?
        apt_updated=yes
    fi
    ((status != 0)) || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends "$@" >"$log" 2>&1 || status=$?
    if ((status != 0)); then
        cat "$log" >&2
        rm -f "$log"
        say "could not install: $*"
        exit "${missing_status:-1}"
    fi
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
