#!/usr/bin/env bash
# Kills a process with SIGKILL at random moments while it saves a large state
# file over and over, and checks after each kill that the file on disk is one
# whole state: never cut off, never empty.
# Usage: state_kill_test.sh HELPER [ITERATIONS]
set -euo pipefail

helper=$1
iterations=${2:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
state=$dir/state.json

"$helper" seed "$state"
orphans=0
for ((i = 1; i <= iterations; i++)); do
  "$helper" save "$state" &
  pid=$!
  # The moment of the kill: anywhere from start-up to a few saves in.
  sleep "$(printf '0.%03d' $((RANDOM % 80)))"
  kill -KILL "$pid"
  if wait "$pid" 2>/dev/null; then
    echo "iteration $i: the saver ended by itself" >&2
    exit 1
  fi
  if ! "$helper" check "$state"; then
    echo "iteration $i: the state file is not a whole state after a kill" >&2
    exit 1
  fi
  # A kill between creating and renaming the temporary file leaves it behind.
  for f in "$dir"/.state.json.tmp-*; do
    if [ -e "$f" ]; then
      orphans=$((orphans + 1))
      rm -f "$f"
    fi
  done
done
echo "state file whole after $iterations kills ($orphans killed mid-write)"
