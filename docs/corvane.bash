# Bash completion for corvane: actions, options, sides, folders, and the names of the packs
# installed in the Minecraft folder (the one -m names, or the default one).

_corvane_minecraft() {
  local i word
  for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
    -m | --minecraft)
      # "--minecraft=PATH" arrives as three words when "=" breaks words.
      if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
        printf '%s\n' "${COMP_WORDS[i + 2]}"
      else
        printf '%s\n' "${COMP_WORDS[i + 1]}"
      fi
      return
      ;;
    --minecraft=*)
      printf '%s\n' "${word#--minecraft=}"
      return
      ;;
    -m?*)
      printf '%s\n' "${word#-m}"
      return
      ;;
    esac
  done
  if [[ $(uname -s 2>/dev/null) == Darwin ]]; then
    printf '%s\n' "$HOME/Library/Application Support/minecraft"
  else
    printf '%s\n' "$HOME/.minecraft"
  fi
}

_corvane_packs() {
  local mc json name
  mc=$(_corvane_minecraft)
  mc=${mc/#\~/$HOME}
  for json in "$mc"/corvane/*/corvane.json; do
    [[ -f $json ]] || continue
    name=${json%/corvane.json}
    printf '%s\n' "${name##*/}"
  done
}

_corvane() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local actions="install update uninstall list help new refresh check verify repair"
  local options="-h --help -V --version -p --path -m --minecraft -s --side --base-url --name
    --simplename --unpack --from --check --online --json --full --force"
  COMPREPLY=()

  if [[ $prev == "=" && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == "=" ]]; then
    cur=""
  fi
  case $prev in
  -p | --path | -m | --minecraft | --from)
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
    return
    ;;
  --base-url | --name | --simplename | --unpack)
    return
    ;;
  -s | --side)
    COMPREPLY=($(compgen -W "client server" -- "$cur"))
    return
    ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  # The positional arguments so far: the action, then its argument.
  local i word action="" count=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
    -p | --path | -m | --minecraft | -s | --side | --base-url | --name | --simplename | --unpack | --from)
      ((i++))
      [[ ${COMP_WORDS[i]} == "=" ]] && ((i++))
      ;;
    -* | "=") ;;
    *)
      ((count == 0)) && action=${word,,}
      ((count++))
      ;;
    esac
  done
  if ((count == 0)); then
    COMPREPLY=($(compgen -W "$actions" -- "$cur"))
  elif ((count == 1)) && [[ $action == update || $action == uninstall || $action == verify || $action == repair ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_corvane_packs)" -- "$cur"))
  elif ((count == 1)) && [[ $action == new ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
  elif ((count == 1)) && [[ $action == refresh || $action == check ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _corvane corvane
