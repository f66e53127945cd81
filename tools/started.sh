# Sourced: defines started.
#
# started <fd> <what> <name>...: reads the line that a server just started (the last of the
# caller's `pids`) writes to <fd> once it serves, into the variables <name>... (split as `read`
# splits); fails at once when the server ends before (the server has then said why, a port
# taken among them, or, when a signal ended it, this says so), and ends the caller with a
# message when no line comes within 60 s.
#
# Only what has come is read, a character at a time, and no read is given a timeout: a read
# that times out as a byte arrives drops that byte, and a server that writes its line's end
# apart from the rest (Xvfb does) then never seems to have started.
started() {
  local fd=$1 what=$2 pid=${pids[-1]} line= char alive nap
  shift 2
  # The pause between looks is a read of a pipe nobody writes to: a command run in the
  # foreground would have the shell report a server that a signal ended, out of turn.
  exec {nap}<> <(:)
  for _ in $(seq 600); do
    # The server is looked at before its output is read: a line written before it ended is read.
    alive=1
    kill -0 "$pid" 2>/dev/null || alive=0
    while read -r -t 0 -u "$fd"; do
      IFS= read -r -N 1 -u "$fd" char || break
      if [[ $char == $'\n' ]]; then
        exec {nap}<&-
        read -r "$@" <<<"$line"
        return 0
      fi
      line+=$char
    done
    if ((!alive)); then
      exec {nap}<&-
      # A server that exits has said why; one that a signal ended has said nothing.
      local status=0
      wait "$pid" 2>/dev/null || status=$?
      ((status <= 128)) || echo "$what was ended by signal $((status - 128)) as it started." >&2
      return 1
    fi
    read -r -t 0.1 -u "$nap" || :
  done
  echo "$what didn't start within 60 s." >&2
  exit 1
}
