#!/usr/bin/env bash
# with_xvfb.sh COMMAND [ARG...]: runs COMMAND on a virtual X display of its own.
# Each try takes a display number at random from a wide range and keeps it
# once its Xvfb is listening and still running. On a loaded machine a fresh
# Xvfb now and then refuses its first client although it listens; a program
# that could not connect at all is run again on a new display (three tries).
set -u
xvfb=""
log=$(mktemp)
cleanup() { [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; xvfb=""; }
trap 'cleanup; rm -f "$log"' EXIT
start_display() {
  for _ in $(seq 20); do
    n=$((200 + RANDOM % 20000))
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp 2>/dev/null &
    xvfb=$!
    for _ in $(seq 300); do
      kill -0 "$xvfb" 2>/dev/null || break
      [ -S "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    sleep 0.2   # a server that lost the number to another ends at once
    kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ] && return 0
    cleanup
  done
  return 1
}
rc=1
for try in 1 2 3; do
  start_display || { echo "with_xvfb: no virtual display could be started" >&2; exit 1; }
  DISPLAY=":$n" "$@" >"$log" 2>&1
  rc=$?
  cleanup
  if [ $rc -ne 0 ] && [ $try -lt 3 ] && grep -q "could not connect to display" "$log"; then
    echo "with_xvfb: display :$n refused the program; trying a new one" >&2
    continue
  fi
  break
done
cat "$log"
exit $rc
