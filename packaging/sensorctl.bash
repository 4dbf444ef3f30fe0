# bash completion for sensorctl
_sensorctl() {
  local cur prev command i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      show|watch|metrics|check|uninstall) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --interval|--count) return ;;
  esac
  case $command in
    "") COMPREPLY=($(compgen -W "show watch metrics check uninstall --json --help --version" -- "$cur")) ;;
    show) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
    watch) COMPREPLY=($(compgen -W "--interval --count --json" -- "$cur")) ;;
    check)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
  esac
}
complete -F _sensorctl sensorctl
