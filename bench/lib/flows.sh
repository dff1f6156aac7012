# What the benchmarks that hold many connections share (sourced, not run:
# bench/packetpath/run.sh, bench/extension/idle_flows.sh): the far end the
# connections reach, how many processes a count of them needs under the
# open-file limit, and what each process on their way holds.

# flows_write_server FILE: writes the far end, run as
#   python3 FILE MODE HOST PORT [COUNT_FILE]
# MODE "echo" sends back what each connection sends; "hold" keeps each
# connection, silent, until its peer closes it.  With COUNT_FILE, the
# number of connections accepted since it started is written there after
# each one.  Several processes may listen on one port (SO_REUSEPORT: the
# kernel spreads connections among them by a hash).
flows_write_server() {
  cat >"$1" <<'PY'
import os, resource, selectors, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
count_file = sys.argv[4] if len(sys.argv) > 4 else None
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
ls.bind((host, port)); ls.listen(65535); ls.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(ls, selectors.EVENT_READ)
accepted = 0
while True:
    for key, _ in sel.select():
        if key.fileobj is ls:
            try:
                c, _ = ls.accept()
            except OSError:
                continue
            c.setblocking(False)
            sel.register(c, selectors.EVENT_READ)
            accepted += 1
            if count_file:
                with open(count_file + ".tmp", "w") as f: f.write(str(accepted))
                os.replace(count_file + ".tmp", count_file)
        else:
            c = key.fileobj
            try:
                d = c.recv(65536)
            except OSError:
                d = b""
            if d and mode == "echo":
                c.sendall(d)
            elif not d:
                sel.unregister(c); c.close()
PY
}

# flows_procs FLOWS PER_FLOW LIMIT: the processes FLOWS connections need
# when each holds PER_FLOW descriptors in one, none may open more than
# LIMIT, and each is given three quarters of it (less 64 of its own): room
# for the uneven shares a port's hash deals.
flows_procs() {
  local per=$((($3 - 64) * 3 / 4 / $2))
  echo $((($1 + per - 1) / per))
}

fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# fd_report LABEL PID...: "LABEL" and the descriptors each process holds.
fd_report() {
  local out="$1" p
  shift
  for p in "$@"; do out="$out $(fd_count "$p")"; done
  echo "$out"
}
