# The local run's wait for a server's first line (tools/started.sh): a line that comes in two
# pieces, the second long after the first, is read whole, and so is every line of servers that
# write its end apart from the rest at any moment; a server that ends before its line fails the
# wait at once.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../tools/started.sh"
exec {fd}<> <(:)
pids=()
# The first piece is read, and the wait looks again a few times, before the rest comes.
{
  printf 'listening 38'
  while read -r -t 0 -u "$fd"; do sleep 0.01; done
  sleep 0.5
  printf '909 34463\n'
  sleep 60
} >&"$fd" 2>/dev/null &
pids+=($!)
started "$fd" "The server" listening relay_port viewer_port || fail "the server's line wasn't read"
expect_eq "$listening $relay_port $viewer_port" "listening 38909 34463" "the line read"
kill "${pids[-1]}"

# Servers that write their line's end apart from the rest, as Xvfb writes its display number, at
# any moment of the wait: a wait that read with a timeout dropped the byte it was getting when
# the timeout came, now and then the line's end, and then waited its whole minute.
for i in $(seq 100); do
  { sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"; printf '%s' "$i"; printf '\n'; sleep 60; } \
    >&"$fd" 2>/dev/null &
  pids+=($!)
  started "$fd" "Server $i" number || fail "server $i's line wasn't read"
  expect_eq "$number" "$i" "server $i's line"
  kill "${pids[-1]}"
done

# Servers that end before their line: one that exits has said why itself, one that a signal
# ends is said to have been ended so.
for case in "exit 3|" "kill -KILL \$BASHPID|The server was ended by signal 9 as it started."; do
  bash -c "sleep 0.3; ${case%%|*}" &
  pids+=($!)
  capture started "$fd" "The server" listening
  expect_eq "$RC" 1 "the wait for a server that ends with ${case%%|*}"
  expect_eq "$ERR" "${case#*|}" "what the wait says of a server that ends with ${case%%|*}"
done
echo ok
