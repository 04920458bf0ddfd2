# Sourced by the window tests under Wine: an X server of their own, a fresh Wine prefix,
# and the simulated bridge SIM behind COM, torn down on exit. The caller sets sim, work,
# root, COM and the name its failures carry (SESSION_NAME) before it sources this, and
# may set SIM_ARGS, an array of the bridge's further options.
pids=()
cleanup() {
  local status=$?
  rm -f "$WINEPREFIX/dosdevices/${COM,,}"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/wine-prefix.sh" down
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "$SESSION_NAME: $*" >&2; exit 1; }

# An X server on the first free display.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n 1 "$work/display")"
"$root/scripts/wine-prefix.sh" fresh

"$sim" --flash "$work/flash.bin" --link "$work/pty" --transcript "$work/transcript" \
  ${SIM_ARGS[@]+"${SIM_ARGS[@]}"} >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
[ -s "$work/sim.out" ] || fail "the simulated bridge did not start: $(cat "$work/sim.err")"
ln -sfn "$(head -n 1 "$work/sim.out")" "$WINEPREFIX/dosdevices/${COM,,}"
