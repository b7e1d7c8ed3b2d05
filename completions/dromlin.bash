# bash completion for dromlin. Every option of `dromlin --help` is named in one
# of the lists below, by what its value completes to; a new option goes into
# this file, _dromlin (zsh) and dromlin.fish alike.

_dromlin() {
    local flags="-h --help -i --install -k --keep-files -V --version -x --extract-drivers -l --list
        --by-version --json --prune"
    local dirs="-o --output-dir --download-cache --windows-media --make-mirror"
    local files_or_urls="--catalog-url"
    local others="-m --model -p --product-id --timeout --retries --mirror-url"

    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits "--option=value" at the '=' (COMP_WORDBREAKS): the option is then two words back.
    if [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [ "$cur" = "=" ]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=
    fi

    local -a found=()
    case " $dirs $files_or_urls $others " in
        *" $prev "*)
            case " $dirs " in
                *" $prev "*) compopt -o filenames 2>/dev/null; mapfile -t found < <(compgen -d -- "$cur") ;;
            esac
            case " $files_or_urls " in
                *" $prev "*)
                    compopt -o filenames 2>/dev/null
                    mapfile -t found < <(compgen -W "https:// http://" -- "$cur"; compgen -f -- "$cur")
                    ;;
            esac
            COMPREPLY=("${found[@]}")
            return 0
            ;;
    esac
    if [[ $cur == -* ]]; then
        # shellcheck disable=SC2086  # the lists are words
        mapfile -t found < <(compgen -W "$flags $dirs $files_or_urls $others" -- "$cur")
    fi
    COMPREPLY=("${found[@]}")
}
complete -F _dromlin dromlin
