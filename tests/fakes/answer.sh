# Shared by the fake host programs in this directory (sourced, not run).
# fake_answer NAME KEY ARGS...: logs the call, then answers from the files KEY.* in $FAKE_DIR.
PATH=/usr/local/bin:/usr/bin:/bin
export PATH

fake_answer() {
  name=$1 key=$2
  shift 2
  if [ -z "${FAKE_DIR:-}" ] || [ ! -d "$FAKE_DIR" ]; then
    echo "fake $name: FAKE_DIR is not set to a directory" >&2
    exit 127
  fi
  # One line per call: the name and every argument, separated by tabs.
  { printf '%s' "$name"; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$FAKE_DIR/calls.log"
  [ -f "$FAKE_DIR/$key.out" ] && cat "$FAKE_DIR/$key.out"
  if [ -f "$FAKE_DIR/$key.sleep" ]; then
    # Record both pids, so a test can see that a time-out killed everything.
    sleep "$(cat "$FAKE_DIR/$key.sleep")" &
    printf '%s\n%s\n' "$$" "$!" >> "$FAKE_DIR/$key.pids"
    wait $!
  fi
  status=0
  [ -f "$FAKE_DIR/$key.status" ] && status=$(cat "$FAKE_DIR/$key.status")
  exit "$status"
}
