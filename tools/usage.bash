# Sourced by the bash tools before they do anything: the command line in
# the shape every tool shares. The caller sets `tool` (its name), `usage`
# (its usage lines), `help` (what --help says after them) and, if it takes
# --jobs, `jobs` (the default) first.

# shellcheck disable=SC2154 # tool, usage and help are the caller's
show_help() { printf '%s\n\n%s\n\nsee man -l man/%s.1\n' "$usage" "$help" "$tool"; }

# One line saying what is wrong, then the usage; status 2.
usage_error() {
    printf '%s: %s\n%s\n' "$tool" "$1" "$usage" >&2
    exit 2
}

read_options() {
    while (($# > 0)); do
        case $1 in
        -h | --help)
            show_help
            exit 0
            ;;
        --jobs | --jobs=*)
            [[ -n ${jobs+set} ]] || usage_error "unknown option ${1%%=*}"
            if [[ $1 == --jobs ]]; then
                (($# >= 2)) || usage_error "--jobs takes a number, at least 1"
                jobs=$2
                shift
            else
                jobs=${1#*=}
            fi
            [[ $jobs =~ ^[1-9][0-9]*$ ]] || usage_error "--jobs takes a number, at least 1"
            ;;
        -*) usage_error "unknown option $1" ;;
        *) usage_error "unexpected argument $1" ;;
        esac
        shift
    done
}
