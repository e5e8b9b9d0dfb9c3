# Plain http is accepted only for this computer itself.
loopback_base() {
  hp=${1#http://}
  hp=${hp%%/*}
  case "$hp" in
    \[::1\]) return 0 ;;
    \[::1\]:*) port=${hp#\[::1\]:} ;;
    *:*) host=${hp%:*} port=${hp##*:} ;;
    *) host=$hp port=80 ;;
  esac
  case "$hp" in \[::1\]:*) host=localhost ;; esac
  case "$port" in '' | *[!0-9]*) return 1 ;; esac
  case "$host" in
    localhost) return 0 ;;
    127.*) case "$host" in *[!0-9.]*) return 1 ;; esac ;;
    *) return 1 ;;
  esac
}
