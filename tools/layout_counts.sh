#!/usr/bin/env bash
# Files and lines of C++ per folder: code (.cpp/.h outside tests/) and tests
# (under tests/), for each folder of server/ and each top folder of the tree.
# Rerun from any checkout: tools/layout_counts.sh [root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

count() {  # folder -> "files lines" of code, then of tests
  local dir=$1 kind=$2 files lines
  if [ "$kind" = code ]; then
    mapfile -t files < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.h' \) -not -path '*/tests/*' 2>/dev/null | sort)
  else
    mapfile -t files < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.h' \) -path '*/tests/*' 2>/dev/null | sort)
  fi
  if [ ${#files[@]} -eq 0 ]; then echo "0 0"; return; fi
  lines=$(cat "${files[@]}" | wc -l)
  echo "${#files[@]} $lines"
}

table() {  # title, folders...
  local title=$1; shift
  printf '\n%s\n' "$title"
  printf '| %-22s | %10s | %10s | %10s | %10s |\n' folder "code files" "code lines" "test files" "test lines"
  printf '|%s|%s|%s|%s|%s|\n' ------------------------ ------------ ------------ ------------ ------------
  local d c t
  for d in "$@"; do
    c=$(count "$d" code); t=$(count "$d" tests)
    printf '| %-22s | %10s | %10s | %10s | %10s |\n' "$d" ${c% *} ${c#* } ${t% *} ${t#* }
  done
}

mapfile -t server_dirs < <(find server -mindepth 1 -maxdepth 1 -type d | sort)
table "server/ by folder" "${server_dirs[@]}" server
mapfile -t top_dirs < <(find . -mindepth 1 -maxdepth 1 -type d -not -name '.*' -not -name 'build*' -printf '%P\n' | sort)
table "top folders" "${top_dirs[@]}"
