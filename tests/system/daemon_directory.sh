# The daemon adopts or repairs its directory: a link, a file or a directory of another user
# at its path is moved aside to "<name>.replaced-<16 hex digits>", never deleted; a directory
# of root's with a wrong mode is set to 0755 with its content kept; a lock file that isn't
# the daemon's keeps it from starting.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
dir=/var/db/com.qk.vrx.remote-desktop
log=/var/log/com.qk.vrx.remote-desktop.daemon.log

reset() { rm -rf /var/db/* /var/db/.[!.]* 2>/dev/null || true; : >"$log"; }
run_and_stop() {
  "$daemon" 2>>"$log" &
  local pid=$!
  wait_for 60 grep -q "Long-running parts started" "$log" || fail "no start: $(cat "$log")"
  kill -TERM "$pid"
  wait "$pid" || fail "exit code $? after SIGTERM"
  expect_eq "$(stat -c '%a %u %F' "$dir")" "755 0 directory" "the directory"
}
moved_aside() {
  local found
  found=$(find /var/db -maxdepth 1 -regextype posix-extended \
    -regex '/var/db/com\.qk\.vrx\.remote-desktop\.replaced-[0-9a-f]{16}')
  [[ $(printf '%s\n' "$found" | grep -c .) == 1 ]] || fail "moved aside: [$found]"
  echo "$found"
}

reset
mkdir /tmp/trd-target-$$ && ln -s /tmp/trd-target-$$ "$dir"
run_and_stop
aside=$(moved_aside)
expect_eq "$(readlink "$aside")" "/tmp/trd-target-$$" "the moved link"
rmdir /tmp/trd-target-$$

reset
echo "not a directory" >"$dir"
run_and_stop
expect_eq "$(cat "$(moved_aside)")" "not a directory" "the moved file"

reset
mkdir "$dir" && echo data >"$dir/theirs" && chown -R 65534:65534 "$dir"
run_and_stop
expect_eq "$(cat "$(moved_aside)/theirs")" "data" "the moved directory's content"

reset
mkdir "$dir" && chmod 0777 "$dir" && echo kept >"$dir/kept"
run_and_stop
expect_eq "$(cat "$dir/kept")" "kept" "content of a repaired directory"
[[ -z $(find /var/db -maxdepth 1 -name '*.replaced-*') ]] || fail "a repaired directory was moved"

reset
mkdir -m 0755 "$dir" && ln -s /etc/passwd "$dir/daemon.lock"
capture "$daemon"
expect_eq "$RC" 1 "exit code with a linked lock"
expect_eq "$ERR" "The daemon's lock can't be taken: $dir/daemon.lock isn't a file of the daemon's: a SymbolicLink of user 0." "the lock text"
echo ok
