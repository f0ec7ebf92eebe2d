#!/bin/bash
# The player on a real terminal (a tmux pane), playing in real time through a
# private PulseAudio server: typed keys reach it without echo, and after a
# stop key, Ctrl-C, Ctrl-\ and SIGTERM the terminal's settings equal those from
# before the start and the cursor is shown again. Started in the background
# and brought forward with fg, it takes its keys.
# Usage: tty_test.sh HARLUNE FIXTURES_DIR
set -u
harlune=$1
fixtures=$2
fail=0
work=$(mktemp -d)
sock="harlune-tty-$$"
pulse_pid=""
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for tool in tmux pulseaudio pactl; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is needed (apt-get install tmux pulseaudio pulseaudio-utils)"; exit 1; }
done

export XDG_RUNTIME_DIR=$work PULSE_RUNTIME_PATH=$work/run PULSE_STATE_PATH=$work/state \
  PULSE_COOKIE=$work/cookie PULSE_SERVER=unix:$work/native HOME=$work/home DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$work/run" "$work/state" "$work/home"
pulseaudio --daemonize=no --use-pid-file=no --exit-idle-time=-1 -n --disable-shm=yes --system=no \
  --realtime=no --high-priority=no --log-target=stderr \
  -L "module-null-sink sink_name=out rate=44100 format=s16le channels=2 norewinds=1" \
  -L "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$work/native" \
  >/dev/null 2>"$work/pulse.log" &
pulse_pid=$!
for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "FAIL: private PulseAudio server did not start"; cat "$work/pulse.log"; exit 1; }

# A session that outlives the cases: tmux ends its server with its last
# session, and a case's new session could reach a server that is ending
# ("server exited unexpectedly").
tmux -L "$sock" new-session -d -s keep "sleep 600" ||
  { echo "FAIL: tmux did not start"; exit 1; }

# Twelve seconds of audio: long enough to type into.
for _ in 1 2 3 4; do cat "$fixtures/sample.mp2"; done > "$work/long.mp2"

check() { if [ "$1" = "$2" ]; then echo "ok: $3"; else echo "FAIL: $3 (got '$1', want '$2')"; fail=1; fi; }

wait_for_text() {  # pane, text, seconds
  for _ in $(seq $(( $3 * 20 ))); do
    tmux -L "$sock" capture-pane -p -t "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  return 1
}
wait_dead() {
  for _ in $(seq 200); do
    [ "$(tmux -L "$sock" display -p -t "$1" '#{pane_dead}')" = 1 ] && return 0
    sleep 0.05
  done
  return 1
}

# One run: an interactive shell (dash: no line editing, so it leaves the
# terminal's settings alone) records the settings, runs the player as its
# foreground job, then records the status and the settings again.
run_case() {  # name, how to end it (esc | ctrl-c | ctrl-backslash | sigterm), expected status
  local name=$1 how=$2 want=$3 pane tty before after status cursor
  pane="$name"
  tmux -L "$sock" new-session -d -s "$pane" -x 100 -y 20 \
    -e PULSE_SERVER="$PULSE_SERVER" -e XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" -e HOME="$HOME" "dash -i"
  tty=$(tmux -L "$sock" display -p -t "$pane" '#{pane_tty}')
  rm -f "$work/before" "$work/after" "$work/status"
  # No core file from SIGQUIT.
  tmux -L "$sock" send-keys -t "$pane" "ulimit -c 0; stty -a > $work/before; $harlune $work/long.mp2" Enter
  if ! wait_for_text "$pane" "music specs" 10; then
    echo "FAIL: $name: the player did not start"; tmux -L "$sock" capture-pane -p -t "$pane"; fail=1; return
  fi
  sleep 0.5
  # Keys the player ignores; with echo off they never show.
  tmux -L "$sock" send-keys -t "$pane" x y z k w e
  sleep 0.3
  if tmux -L "$sock" capture-pane -p -t "$pane" | grep -q "xyzkwe"; then
    echo "FAIL: $name: typed keys were echoed"; fail=1
  else
    echo "ok: $name: keys not echoed"
  fi
  check "$(tmux -L "$sock" display -p -t "$pane" '#{cursor_flag}')" 0 "$name: cursor hidden while playing"
  case $how in
    esc) tmux -L "$sock" send-keys -t "$pane" Escape ;;
    ctrl-c) tmux -L "$sock" send-keys -t "$pane" C-c ;;
    ctrl-backslash) tmux -L "$sock" send-keys -t "$pane" 'C-\' ;;
    sigterm) pkill -TERM -t "${tty#/dev/}" -f "$harlune" ;;
  esac
  # Back at the prompt: the status and the settings the player left.
  for _ in $(seq 400); do
    [ "$(tmux -L "$sock" display -p -t "$pane" '#{pane_current_command}')" = dash ] && break
    sleep 0.05
  done
  tmux -L "$sock" send-keys -t "$pane" "echo \$? > $work/status; stty -a > $work/after" Enter
  for _ in $(seq 400); do [ -s "$work/after" ] && break; sleep 0.05; done
  [ -s "$work/after" ] || { echo "FAIL: $name: the player did not end"; tmux -L "$sock" capture-pane -p -t "$pane"; fail=1; return; }
  status=$(cat "$work/status")
  cursor=$(tmux -L "$sock" display -p -t "$pane" '#{cursor_flag}')
  check "$status" "$want" "$name: exit status"
  check "$(cat "$work/after")" "$(cat "$work/before")" "$name: terminal settings restored"
  check "$cursor" "1" "$name: cursor shown"
  if [ "$how" = esc ]; then
    wait_for_text "$pane" "finished." 10 && echo "ok: $name: totals printed" || { echo "FAIL: $name: no totals"; fail=1; }
  fi
  tmux -L "$sock" kill-session -t "$pane"
}

# Started as a background job, then brought forward with fg: key mode is
# set once the player finds itself in the foreground, so typed keys are not
# echoed and ESC stops it; the terminal is as it was before.
background_then_fg() {
  local pane=background tty status
  tmux -L "$sock" new-session -d -s "$pane" -x 100 -y 20 \
    -e PULSE_SERVER="$PULSE_SERVER" -e XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" -e HOME="$HOME" "dash -i"
  rm -f "$work/before" "$work/after" "$work/status"
  tmux -L "$sock" send-keys -t "$pane" "stty -a > $work/before; $harlune $work/long.mp2 &" Enter
  if ! wait_for_text "$pane" "music specs" 10; then
    echo "FAIL: background: the player did not start"; tmux -L "$sock" capture-pane -p -t "$pane"; fail=1; return
  fi
  sleep 0.3
  tmux -L "$sock" send-keys -t "$pane" "fg" Enter
  sleep 0.7
  tmux -L "$sock" send-keys -t "$pane" x y z k w e
  sleep 0.3
  if tmux -L "$sock" capture-pane -p -t "$pane" | grep -q "xyzkwe"; then
    echo "FAIL: background: typed keys were echoed after fg"; fail=1
  else
    echo "ok: background: keys not echoed after fg"
  fi
  tmux -L "$sock" send-keys -t "$pane" Escape
  if wait_for_text "$pane" "finished." 10; then
    echo "ok: background: ESC stopped the player after fg"
  else
    echo "FAIL: background: ESC did not stop the player after fg"; tmux -L "$sock" capture-pane -p -t "$pane"; fail=1
    pkill -KILL -t "$(tmux -L "$sock" display -p -t "$pane" '#{pane_tty}' | sed 's|/dev/||')" -f "$harlune"
  fi
  for _ in $(seq 400); do
    [ "$(tmux -L "$sock" display -p -t "$pane" '#{pane_current_command}')" = dash ] && break
    sleep 0.05
  done
  tmux -L "$sock" send-keys -t "$pane" "echo \$? > $work/status; stty -a > $work/after" Enter
  for _ in $(seq 400); do [ -s "$work/after" ] && break; sleep 0.05; done
  check "$(cat "$work/status" 2>/dev/null)" 0 "background: exit status"
  check "$(cat "$work/after" 2>/dev/null)" "$(cat "$work/before")" "background: terminal settings restored"
  tmux -L "$sock" kill-session -t "$pane"
}

run_case stop esc 0
run_case interrupt ctrl-c 130
run_case quit ctrl-backslash 131
run_case terminate sigterm 143
background_then_fg

# A pane running one command line in dash; waits for the player to start.
start_pane() {  # name, command line
  tmux -L "$sock" new-session -d -s "$1" -x 100 -y 20 \
    -e PULSE_SERVER="$PULSE_SERVER" -e XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" -e HOME="$HOME" "dash -i"
  rm -f "$work/status"
  tmux -L "$sock" send-keys -t "$1" "$2; echo \$? > $work/status" Enter
  wait_for_text "$1" "music specs" 10 || { echo "FAIL: $1: the player did not start"; fail=1; return 1; }
  sleep 0.5
}
player_running() {  # pane
  [ "$(tmux -L "$sock" display -p -t "$1" '#{pane_current_command}')" != dash ]
}
wait_status() {  # pane, expected status, what
  for _ in $(seq 200); do [ -s "$work/status" ] && break; sleep 0.05; done
  check "$(cat "$work/status" 2>/dev/null)" "$2" "$3"
}

# The arrows and function keys as the terminal sends them (escape
# sequences): read whole, none taken for ESC, nothing left on the line; P
# pauses; then a lone ESC still stops.
if start_pane arrows "$harlune $work/long.mp2"; then
  tmux -L "$sock" send-keys -t arrows Right
  # Five seconds on: the progress line is soon past second 5.
  for _ in $(seq 60); do
    tmux -L "$sock" capture-pane -p -t arrows | grep -qE '/ +([5-9]|1[0-2])sec' && break
    sleep 0.05
  done
  tmux -L "$sock" capture-pane -p -t arrows | grep -qE '/ +([5-9]|1[0-2])sec' \
    && echo "ok: arrows: right arrow jumps forward" || { echo "FAIL: arrows: right arrow did not jump"; fail=1; }
  tmux -L "$sock" send-keys -t arrows Down
  sleep 0.3
  wait_for_text arrows "volume -3 dB" 3 && echo "ok: arrows: down arrow one step softer" || { echo "FAIL: arrows: no volume note"; fail=1; }
  tmux -L "$sock" send-keys -t arrows Up Left F5 Home
  sleep 0.3
  player_running arrows && echo "ok: arrows: not taken for ESC" || { echo "FAIL: arrows: an arrow stopped the player"; fail=1; }
  tmux -L "$sock" send-keys -t arrows p
  wait_for_text arrows "paused" 3 && echo "ok: arrows: P pauses" || { echo "FAIL: arrows: no pause shown"; fail=1; }
  tmux -L "$sock" send-keys -t arrows p
  sleep 0.3
  tmux -L "$sock" send-keys -t arrows Escape
  wait_status arrows 0 "arrows: lone ESC stops"
  if tmux -L "$sock" capture-pane -p -t arrows | grep -qE '\[[ABCD]|\[15~|OP'; then
    echo "FAIL: arrows: sequence bytes left on the screen"; fail=1
  else
    echo "ok: arrows: no sequence bytes left"
  fi
  tmux -L "$sock" kill-session -t arrows
fi

# Standard input not a terminal: the keys come from the controlling terminal;
# the file on standard input is not read.
printf '   q q q\n' > "$work/notes"
if start_pane devtty "$harlune $work/long.mp2 < $work/notes"; then
  player_running devtty && echo "ok: devtty: standard input's bytes are not keys" || { echo "FAIL: devtty: stopped by standard input"; fail=1; }
  tmux -L "$sock" send-keys -t devtty q
  wait_status devtty 0 "devtty: Q from the controlling terminal stops"
  tmux -L "$sock" kill-session -t devtty
fi

# TERM=dumb: no cursor sequences, so the cursor stays shown.
if start_pane dumb "TERM=dumb $harlune $work/long.mp2"; then
  check "$(tmux -L "$sock" display -p -t dumb '#{cursor_flag}')" 1 "dumb: cursor not hidden"
  tmux -L "$sock" send-keys -t dumb Escape
  wait_status dumb 0 "dumb: ESC stops"
  tmux -L "$sock" kill-session -t dumb
fi

# The progress line follows the terminal's width: drawn whole at 120
# columns with its notes (paused at once by keys waiting in a FIFO), cut to 39
# columns once the terminal is made 40 wide (SIGWINCH), with nothing of the
# longer line left on the row the terminal wrapped it onto; Q then stops.
mkfifo "$work/keys"
tmux -L "$sock" new-session -d -s resize -x 120 -y 20 "dash -i"
rm -f "$work/status"
tmux -L "$sock" send-keys -t resize \
  "exec 3<>$work/keys; printf 'xxP-' >&3; $harlune $work/long.mp2 -XW$work/resize.wav -XK$work/keys; echo \$? > $work/status" Enter
if wait_for_text resize "paused  volume -3 dB" 10; then
  echo "ok: resize: notes shown at 120 columns"
  tmux -L "$sock" resize-window -t resize -x 40
  resized=no
  for _ in $(seq 100); do
    screen=$(tmux -L "$sock" capture-pane -p -t resize)
    if printf '%s\n' "$screen" | grep -qE '^Frame: +[0-9]+ / +[0-9]+sec  -[0-9]+:[0-9]{2}  paused$' &&
       ! printf '%s\n' "$screen" | grep -q 'volume'; then resized=yes; break; fi
    sleep 0.05
  done
  check "$resized" yes "resize: cut to 40 columns, nothing left of the longer line"
  printf q > "$work/keys"
  wait_status resize 0 "resize: Q stops"
else
  echo "FAIL: resize: no progress line"; tmux -L "$sock" capture-pane -p -t resize; fail=1
fi
tmux -L "$sock" kill-session -t resize

[ $fail = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
