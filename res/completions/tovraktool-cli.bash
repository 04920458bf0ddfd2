# bash completion for tovraktool-cli: its commands, each command's options, the values
# of --port (auto, auto-all where a command takes several ports, and the serial devices
# `tovraktool-cli ports` lists) and the images (*.rpd) and folders where a command takes
# an image. Installed as bash-completion/completions/tovraktool-cli; loaded when the
# command is first completed.

# The serial devices of this machine, as the program itself lists them; the program is
# the one being completed, as it was typed.
_tovraktool_cli_devices() {
  local path rest
  "$1" ports 2>/dev/null | while read -r path rest; do
    case $path in /*) printf '%s\n' "$path" ;; esac
  done
}

_tovraktool_cli() {
  local program=$1 cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # --port=NAME: where COMP_WORDBREAKS holds '=', bash splits it into "--port" "=" "NAME"
  # (and the text after '=' is what gets completed).
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  # The command and, for bench, its procedure: the first words that are no option and
  # no option's value.
  local command="" procedure="" word i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --port | --trace)
        ((i++))
        [[ ${COMP_WORDS[i]} == = ]] && ((i++))
        ;;
      -* | =) ;;
      *)
        if [[ -z $command ]]; then
          command=$word
        elif [[ $command == bench && -z $procedure ]]; then
          procedure=$word
        fi
        ;;
    esac
  done

  COMPREPLY=()
  case $prev in
    --port)
      local values=auto
      [[ $command == flash || $command == verify ]] && values+=" auto-all"
      mapfile -t COMPREPLY < <(compgen -W "$values $(_tovraktool_cli_devices "$program")" -- "$cur")
      return
      ;;
    --trace)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac

  local common="-h --help -q --quiet --port --trace -v --verbose --json" options="" image=no
  case $command in
    "") options="-h --help --version -v --verbose" ;;
    flash) options="$common --strict-timing --verify --no-verify --any-image" image=yes ;;
    verify) options="$common --any-image" image=yes ;;
    read) options="$common --force --once" image=file ;;
    ports) options="-h --help --probe -v --verbose --json --trace" image=file ;;
    reset) options=$common ;;
    doctor) options="-h --help --port --read-page -v --verbose --json --trace" ;;
    bench)
      case $procedure in
        "") options="-h --help -v --verbose" ;;
        compare) options=$common image=yes ;;
        *) options=$common ;;
      esac
      ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "flash verify read ports reset doctor bench" -- "$cur")
    return
  fi
  if [[ $command == bench && -z $procedure ]]; then
    mapfile -t COMPREPLY < <(compgen -W "write-read dump-pages compare erase-dump erase-program" -- "$cur")
    return
  fi
  case $image in
    yes)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -X '!*.[rR][pP][dD]' -- "$cur"; compgen -d -- "$cur")
      ;;
    file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
  esac
}

complete -F _tovraktool_cli tovraktool-cli
