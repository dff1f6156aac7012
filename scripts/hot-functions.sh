#!/bin/bash
# Writes cmake/hot-functions.txt: the functions of our own code that the
# engine's client runs, from its start to the data path of each protocol
# the engine benchmark carries (VLESS over TLS, VMess over WebSocket,
# Shadowsocks).  Release builds link the client programs with these
# functions placed side by side (zephlin_order_functions in
# cmake/Zephlin.cmake): the kernel maps program text 64 KiB around every page
# a process touches, so scattered hot functions make most of the text
# resident, gathered ones a few hundred KiB of it.
#
# Each client's functions sit in one stretch of the list, the first case's
# (VLESS+TLS) in the middle.  Run it again when the data path changes much;
# a stale list only places less well, it never breaks a build.  Needs
# valgrind, v2ray and iperf3.
#
# Profile a unity build configured as CI's (scripts/test.sh) and a
# file-by-file one (bin/zbuild's): a unity build names some functions
# differently from a file-by-file one (each batch has one static
# initializer, _GLOBAL__sub_I_unity_<n>_cxx.cxx, where a file's is
# _GLOBAL__sub_I_<file>.cpp; clones such as .constprop.0 come and go, and a
# function one layout inlines the other calls), and a function the list
# misses stays among its file's code, where the kernel maps 64 KiB around
# it (a unity build with a file-by-file list had 0.9 MiB more of its text
# resident at the peak).  The list holds the first build's functions in
# their order, then what the others ran besides; names of the earlier list
# that no profiled program defines are kept after them.
#
#   scripts/hot-functions.sh [build dir...]   # default: build-rel (a Release build)
#   scripts/hot-functions.sh build-unity build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- "$root/build-rel"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
args=()
n=0
for build in "$@"; do
  bench=$build/bench/engine/zengine_bench
  [ -x "$bench" ] || { echo "no $bench: build zengine_bench first" >&2; exit 1; }
  n=$((n + 1))
  mkdir "$out/$n"
  # Callgrind records every instruction address each client process ran;
  # the client runs the transfer slowly under it, which is all this needs.
  ENGINE_BENCH_SECONDS=2 ENGINE_BENCH_REPEAT=1 ENGINE_BENCH_CLIENT_WRAP="valgrind --tool=callgrind --dump-instr=yes \
--compress-pos=no --compress-strings=no --callgrind-out-file=$out/$n/cg.%p" "$bench" >"$out/$n/bench.log"
  ls "$out/$n"/cg.* >/dev/null 2>&1 || { cat "$out/$n/bench.log" >&2; echo "no profile was written" >&2; exit 1; }
  args+=("$bench" "$out/$n")
done

python3 - "$root/cmake/hot-functions.txt" "${args[@]}" <<'EOF'
import bisect, os, subprocess, sys

dest, pairs = sys.argv[1], sys.argv[2:]


def profiled(binary, folder):
    """The functions `binary` defines and those each client ran (one profile
    per client process, in the order the cases ran: VLESS+TLS, VMess+WS,
    Shadowsocks; each ends before the next starts)."""
    profiles = sorted((os.path.join(folder, p) for p in os.listdir(folder) if p.startswith("cg.")),
                      key=os.path.getmtime)
    funcs = []
    for line in subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        f = line.split()
        if len(f) == 4 and f[2] in "tTwW":
            funcs.append((int(f[0], 16), int(f[1], 16), f[3]))
    funcs.sort()
    starts = [f[0] for f in funcs]
    ran_by = []
    for path in profiles:
        ran, obj = set(), None
        for line in open(path, errors="replace"):
            if line.startswith("ob="):
                obj = os.path.realpath(line[3:].strip())
            elif line.startswith("0x") and obj == os.path.realpath(binary):
                ran.add(int(line.split()[0], 16))
        names = set()
        for a in ran:
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < funcs[i][0] + funcs[i][1]:
                names.add(funcs[i][2])
        ran_by.append(names)
    return funcs, ran_by


# A client touches only its own functions, so the list keeps each client's
# in one stretch: the second client's alone, what it shares with the first,
# what all share, the first's alone, what the first shares with the third,
# the third's alone (any other mix last).
ORDER = [(False, True, False), (False, True, True), (True, True, False), (True, True, True),
         (True, False, False), (True, False, True), (False, False, True)]
listed, defined = [], set()
for k in range(0, len(pairs), 2):
    funcs, ran_by = profiled(pairs[k], pairs[k + 1])
    # The C runtime's start-up code (_start, frame_dummy) is placed with the
    # rest: it runs in every process.
    hot = set().union(*ran_by)

    def rank(name):
        m = tuple(name in r for r in ran_by[:3]) + (False,) * (3 - len(ran_by[:3]))
        return (ORDER.index(m) if m in ORDER else len(ORDER), name)

    new = [n for n in sorted(hot, key=rank) if n not in set(listed)]
    listed += new
    defined |= {n for _, _, n in funcs}
    print(f"{pairs[k]}: {len(hot)} functions, {sum(s for _, s, n in funcs if n in hot) // 1024} KiB, {len(new)} not listed"
          " before")
kept = []
if os.path.exists(dest):
    kept = [n for n in open(dest).read().split() if n not in defined and n not in set(listed)]
with open(dest, "w") as f:
    f.write("".join(n + "\n" for n in listed + kept))
print(f"written to {dest} ({len(kept)} names of the earlier list no profiled program defines kept after them)")
EOF
