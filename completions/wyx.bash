# bash completion for wyx; written by `wyx completion bash`.
_wyx() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "poll send pulse peek agents stop log alarms held mcp bridge help completion --help --version -V" -- "$cur"))
        return
    fi
    case "$prev" in
        --file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    local opts="" id=0 choices=""
    case "${COMP_WORDS[1]}" in
        poll) opts="--help -h --live --psyche --force --mode --interval-ms --session-id --pulse-after --exit-after-delivery"; id=1 ;;
        send) opts="--help -h --from --file --quiet -q --json"; id=1 ;;
        pulse) opts="--help -h --allow-past --force"; id=1 ;;
        peek) opts="--help -h --json"; id=1 ;;
        agents) opts="--help -h --json --all-hosts" ;;
        stop) opts="--help -h --no-wait"; id=1 ;;
        log) opts="--help -h --since --limit --json --follow -f"; id=1 ;;
        alarms) opts="--help -h --all --json --cancel"; id=1 ;;
        held) opts="--help -h --json --release --drop"; id=1 ;;
        mcp) opts="--help -h --as" ;;
        bridge) opts="--help -h --nats --host --creds --nkey --user --password-file --tls-ca" ;;
        help) opts="--help -h"; choices="poll send pulse peek agents stop log alarms held mcp bridge help completion" ;;
        completion) opts="--help -h"; choices="bash zsh fish" ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    elif [[ $COMP_CWORD -eq 2 && $id -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$(wyx completion --ids 2>/dev/null)" -- "$cur"))
    elif [[ $COMP_CWORD -eq 2 && -n "$choices" ]]; then
        COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    fi
}
complete -F _wyx wyx
