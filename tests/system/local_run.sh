# The local run, as a person starts it at a terminal and stops it with Ctrl-C: the demo user is
# signed in at an Xvfb console with a terminal and a clock, the daemon's agent connects in that
# user's session, and the run's journald keeps the system log. The demo user and the test
# authority exist only inside the run; after Ctrl-C the daemon has stopped its agent and ended
# with 0, no process of the run is left (its Xvfb with them), and the machine's account files and
# trust store are as they were.
source "$(dirname "$0")/lib.sh"
require_root
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
command -v Xvfb >/dev/null && command -v xterm >/dev/null && command -v xclock >/dev/null || {
  echo "skipped: needs Xvfb, xterm and xclock"
  exit 77
}
[[ -x /lib/systemd/systemd-journald ]] || {
  echo "skipped: needs systemd-journald"
  exit 77
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
accounts_before=$(cat /etc/passwd /etc/group /etc/shadow | sha256sum)
trust_before=$(sha256sum </etc/ssl/certs/ca-certificates.crt)

# With job control the run gets a process group of its own that takes SIGINT as a terminal's
# foreground job does.
set -m
TRD_LOCAL_BACKEND_PORT=0 TRD_LOCAL_VIEWER_PORT=0 bash "$root/tools/local_run.sh" "$build" >"$out" 2>&1 &
run=$!
set +m
show() { echo "--- the run's output:"; cat "$out"; }

wait_for 60 grep -q 'Session helper [0-9]* is following the Default desktop' "$out" ||
  fail "the agent didn't connect: $(show)"
display=$(sed -n 's/^Display: \(:[0-9]*\) .*/\1/p' "$out")
[[ -n $display ]] || fail "no display printed: $(show)"
grep -q '^Console: trd-demo (uid [0-9]*, only inside this run) signed in' "$out" || fail "no demo user: $(show)"
grep -q '^Backend: https://127.0.0.1:[0-9]*/; relay: wss://127.0.0.1:[0-9]*/$' "$out" ||
  fail "no backend and relay: $(show)"
# The operator's page, on the machine's own loopback address.
viewer_port=$(sed -n 's|.*Viewer page: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$out")
[[ -n $viewer_port ]] || fail "no viewer page: $(show)"
exec {page}<>"/dev/tcp/127.0.0.1/$viewer_port"
printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&"$page"
grep -q '<title>Remote desktop viewer</title>' <&"$page" || fail "the viewer page isn't served"
exec {page}>&-
# The demo session's windows, on the run's display (its abstract socket is on this network).
windows=$(xwininfo -display "$display" -root -tree)
grep -q '"trd-demo": ("xterm"' <<<"$windows" || fail "no terminal on the console: $windows"
grep -q '("xclock"' <<<"$windows" || fail "no clock on the console: $windows"
getent passwd trd-demo >/dev/null && fail "the demo user is on the machine"

# The run's processes: everything in its process namespace.
own=$(readlink /proc/self/ns/pid)
namespace=
for p in $(pgrep -g "$run"); do
  ns=$(readlink "/proc/$p/ns/pid" 2>/dev/null) || continue
  [[ $ns != "$own" ]] && namespace=$ns inside=$p
done
[[ -n $namespace ]] || fail "the run has no process namespace of its own"
# A line of the system log inside the run reaches its journald, which the run shows.
nsenter -t "$inside" -m -p -- logger -t trd-local-run-test "a line of the run's system log"
wait_for 20 grep -q "trd-local-run-test.*: a line of the run's system log" "$out" ||
  fail "the run's system log isn't kept: $(show)"

kill -INT -- -"$run"
set +e
wait "$run"
rc=$?
set -e
expect_eq "$rc" 130 "the run's exit code after Ctrl-C"
grep -q 'Every long-running part stopped' "$out" || fail "the daemon didn't stop: $(show)"
grep -q 'Session helper [0-9]* exited;' "$out" || fail "the agent didn't end normally: $(show)"
grep -q '^The daemon exited with 0\.$' "$out" || fail "the daemon's exit code: $(show)"
for p in /proc/[0-9]*; do
  [[ $(readlink "$p/ns/pid" 2>/dev/null) != "$namespace" ]] || fail "left running: $(cat "$p/cmdline" | tr '\0' ' ')"
done
expect_eq "$(cat /etc/passwd /etc/group /etc/shadow | sha256sum)" "$accounts_before" "the account files"
expect_eq "$(sha256sum </etc/ssl/certs/ca-certificates.crt)" "$trust_before" "the trust store"
echo ok
