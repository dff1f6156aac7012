#!/bin/bash
# Installs the build into a scratch DESTDIR and checks the tree a package
# would ship: the programs, Wendrow's systemd unit and the example profile.
#
#   install_tree_test.sh BUILD_DIR PREFIX SYSCONFDIR UNITDIR
set -euo pipefail
build=$1 prefix=$2 sysconfdir=$3 unitdir=$4
dest=$(mktemp -d /tmp/zephlin-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null

wendrow=$dest$prefix/sbin/Wendrow
unit=$dest$unitdir/wendrow.service
example=$dest$sysconfdir/wendrow/profile.example.json
[[ -x $wendrow ]] || fail "no Wendrow at $wendrow"
[[ -x $dest$prefix/bin/zephlin-invoke ]] || fail "no zephlin-invoke"
[[ -f $unit ]] || fail "no unit at $unit"
[[ -f $example ]] || fail "no example profile at $example"
[[ $(stat -c %a "$example") == 600 ]] || fail "the example profile is readable by others: $(stat -c %a "$example")"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$example" || fail "the example profile is not JSON"

# The unit starts the installed program with the installed profile's path.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$prefix/sbin/Wendrow run --profile $sysconfdir/wendrow/profile.json" ]] ||
  fail "ExecStart is '$exec_start'"
for line in Type=notify Restart=on-failure LimitNOFILE=65536 StateDirectory=wendrow RuntimeDirectory=wendrow \
            LogsDirectory=wendrow WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# systemd's own check, with the program where DESTDIR put it.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=$prefix/|ExecStart=$dest$prefix/|" "$unit" >"$dest/wendrow.service"
  out=$(systemd-analyze verify "$dest/wendrow.service" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
fi

# The installed program runs.
"$wendrow" --version | grep -q '^Wendrow ' || fail "Wendrow --version"
"$wendrow" --help | grep -q '^usage: Wendrow COMMAND' || fail "Wendrow --help"
echo "installed tree OK under $dest"
