#!/usr/bin/env bash
# Puts the two web servers where the mail server starts them: beside the
# application directory, as an installation lays them out (../helmsite/ and
# ../TWStandard/), with the web configuration program and the user library it
# loads. Settings files are written only when missing, so later edits stay.
# Usage: install_web_servers.sh <build directory> <application directory>
set -euo pipefail
build=$(cd "$1" && pwd)
app=$(cd "$2" && pwd)
root=$(dirname "$app")
src=$(cd "$(dirname "$0")/.." && pwd)

install -d "$root/helmsite" "$root/TWStandard"
install -m 755 "$build/webserver/Helmsite" "$root/helmsite/helmsite"
install -m 755 "$build/webadmin/HelmsiteCGI" "$root/helmsite/HelmsiteCGI"
install -m 755 "$build/webserver/TWStandard" "$root/TWStandard/TWStandard"
install -m 644 "$src/webserver/MimeTypes.cfg" "$root/helmsite/MimeTypes.cfg"
install -m 644 "$src/webserver/MimeTypes.cfg" "$root/TWStandard/MimeTypes.cfg"
# The web configuration program loads the user library from the application directory.
install -m 755 "$build/userdb/libqnuser.so" "$app/libqnuser.so"

# settings <file> <port> <lines...>: a settings file (it may later hold credentials: private).
settings() {
  local file=$1 port=$2 dir
  shift 2
  [ -e "$file" ] && return 0
  dir=$(dirname "$file")
  (umask 077
   printf '[Directories]\r\nQuillonAppDir=%s/\r\nLogDir=%s/Logs/\r\n[WebServer]\r\nPort=%s\r\n' "$app" "$dir" "$port"
   for line in "$@"; do printf '%s\r\n' "$line"; done) > "$file"
  echo "Wrote $file"
}
settings "$root/helmsite/Helmsite.ini" 3001 "CgiBase1=/Helmsite.cgi" "CgiFile1=$root/helmsite/HelmsiteCGI"
settings "$root/TWStandard/Tidewell.ini" 3000
