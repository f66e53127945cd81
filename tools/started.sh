# Sourced: defines started.
#
# started <fd> <what> <name>...: reads the line that a server just started (the last of the
# caller's `pids`) writes to <fd> once it serves, into the variables <name>... (split as `read`
# splits); fails at once when the server ends before (the server has then said why, a port
# taken among them, or, when a signal ended it, this says so), and ends the caller with a
# message when no line comes within 60 s.
started() {
  local fd=$1 what=$2 pid=${pids[-1]} line= part
  shift 2
  for _ in $(seq 600); do
    # A read that times out keeps in `part` what came of the line so far, verbatim; the line is
    # what the reads got together (a line written as the read timed out comes in two pieces).
    if IFS= read -r -t 0.1 -u "$fd" part; then
      read -r "$@" <<<"$line$part"
      return 0
    fi
    line+=$part
    kill -0 "$pid" 2>/dev/null && continue
    # A server that exits has said why; one that a signal ended has said nothing.
    local status=0
    wait "$pid" 2>/dev/null || status=$?
    ((status <= 128)) || echo "$what was ended by signal $((status - 128)) as it started." >&2
    return 1
  done
  echo "$what didn't start within 60 s." >&2
  exit 1
}
