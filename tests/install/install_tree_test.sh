#!/bin/bash
# Installs the build with `cmake --install --prefix P` into a scratch DESTDIR
# and checks the tree a package would ship: every file under P (the
# configuration too: the configured sysconfdir belongs to the configured
# prefix), both systemd units naming the installed programs and files,
# their sandbox as systemd scores it, the manual page and the bash
# completion against the program's own help, the app's launcher entry.
# Then the same install without --prefix: the configured prefix, and the
# configuration in the configured sysconfdir.
#
#   install_tree_test.sh BUILD_DIR CONFIGURED_PREFIX SYSCONF_DEST UNITDIR POLKIT_DIR WITH_APP
set -euo pipefail
build=$1 configured=$2 sysconf=$3 unitdir=$4 polkitdir=$5 with_app=$6
dest=$(mktemp -d /tmp/zephlin-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
prefix=/opt/zephlin-test

fail() { echo "FAIL: $*" >&2; exit 1; }
# A destination as installed with prefix $2 (default: the test's prefix).
under() { if [[ $1 == /* ]]; then echo "$1"; else echo "${2:-$prefix}/$1"; fi; }
# Files of the tree under $1 that are not under the folders $2...
files_outside() {
  local root=$1; shift
  (cd "$root" && find . -type f -o -type l) | sed 's|^\.||' | while read -r f; do
    local inside=0
    for d in "$@"; do [[ $f == "$d"/* ]] && inside=1; done
    ((inside)) || echo "$f"
  done
}

DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
outside=$(files_outside "$dest" "$prefix")
[[ -z $outside ]] || fail "installed outside $prefix: $outside"

# The configured prefix: the configuration in the configured sysconfdir, all
# else under the prefix; polkitd reads the action when that prefix is /usr.
configured_dest=$(mktemp -d /tmp/zephlin-install-XXXXXX)
trap 'rm -rf "$dest" "$configured_dest"' EXIT
DESTDIR=$configured_dest cmake --install "$build" >/dev/null
outside=$(files_outside "$configured_dest" "$configured" "$(under "$sysconf" "$configured")")
[[ -z $outside ]] || fail "installed outside $configured: $outside"
[[ -f $configured_dest$(under "$sysconf" "$configured")/wendrow/profile.example.json ]] ||
  fail "no example profile in $(under "$sysconf" "$configured")/wendrow"
[[ -f $configured_dest$(under "$polkitdir" "$configured")/com.zephlin.vpnd.policy ]] ||
  fail "no polkit action in $(under "$polkitdir" "$configured")"
if [[ $configured == /usr ]]; then
  [[ $(under "$polkitdir" "$configured") == /usr/share/polkit-1/actions ]] ||
    fail "the polkit action goes to $(under "$polkitdir" "$configured"), which polkitd does not read"
fi

# Under another prefix than the configured one, the configuration goes to
# its etc/.
if [[ $sysconf == /* ]]; then etc=$prefix/etc; else etc=$prefix/$sysconf; fi
units=$dest$(under "$unitdir")
[[ $(under "$unitdir") == "$prefix/lib/systemd/system" || $unitdir == /* ]] || fail "units go to $(under "$unitdir")"
wendrow=$dest$prefix/sbin/Wendrow
for f in sbin/Wendrow sbin/zephlin-vpnd bin/zephlin-vpn bin/zephlin-invoke; do
  [[ -x $dest$prefix/$f ]] || fail "no $prefix/$f"
done
example=$dest$etc/wendrow/profile.example.json
[[ -f $example ]] || fail "no example profile at $etc/wendrow"
[[ $(stat -c %a "$example") == 600 ]] || fail "the example profile is readable by others: $(stat -c %a "$example")"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$example" || fail "the example profile is not JSON"

[[ -f $dest$(under "$polkitdir")/com.zephlin.vpnd.policy ]] || fail "no polkit action in $(under "$polkitdir")"

# The units start the installed programs with the installed files' paths.
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
[[ $(unit_value wendrow.service ExecStart) == "$prefix/sbin/Wendrow run --profile $etc/wendrow/profile.json" ]] ||
  fail "wendrow.service: ExecStart is '$(unit_value wendrow.service ExecStart)'"
[[ $(unit_value zephlin-vpnd.service ExecStart) == "$prefix/sbin/zephlin-vpnd \$ZEPHLIN_VPND_ARGS" ]] ||
  fail "zephlin-vpnd.service: ExecStart is '$(unit_value zephlin-vpnd.service ExecStart)'"
[[ $(unit_value zephlin-vpnd.service EnvironmentFile) == "-$etc/default/zephlin-vpnd" ]] ||
  fail "zephlin-vpnd.service: EnvironmentFile is '$(unit_value zephlin-vpnd.service EnvironmentFile)'"
for unit in wendrow.service zephlin-vpnd.service; do
  for line in Restart=on-failure RestartPreventExitStatus=2 LimitNOFILE=65536 StateDirectory=wendrow \
              RuntimeDirectory=wendrow RuntimeDirectoryPreserve=yes LogsDirectory=wendrow \
              CapabilityBoundingSet=CAP_NET_ADMIN NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
              PrivateTmp=yes "DeviceAllow=/dev/net/tun rw" \
              "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6" WantedBy=multi-user.target; do
    grep -qx "$line" "$units/$unit" || fail "$unit lacks $line"
  done
done
grep -qx Type=notify "$units/wendrow.service" || fail "wendrow.service is not Type=notify"

if command -v systemd-analyze >/dev/null; then
  for unit in wendrow.service zephlin-vpnd.service; do
    # systemd's own check, with the programs where DESTDIR put them.
    sed "s|^ExecStart=$prefix/|ExecStart=$dest$prefix/|" "$units/$unit" >"$dest/$unit"
    out=$(systemd-analyze verify --man=no "$dest/$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
    [[ -z $out ]] || fail "systemd-analyze verify $unit: $out"
    # Its exposure score: 10 is a root service without a sandbox.
    score=$(systemd-analyze security --offline=yes --no-pager "$dest/$unit" 2>&1 |
            sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [[ -n $score ]] || fail "systemd-analyze security gave no score for $unit"
    awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || fail "$unit is exposed at $score (at most 4.0)"
    echo "$unit: exposure $score"
  done
else
  echo "systemd-analyze is not installed: the units' check and sandbox score were not run"
fi

# The installed program runs; its manual page and completion know every
# command of its help, and the completion every option of `run`.
"$wendrow" --version | grep -q '^Wendrow ' || fail "Wendrow --version"
help=$("$wendrow" --help) || fail "Wendrow --help"
commands=$(sed -n '/^commands:/,/^$/p' <<<"$help" | awk 'NF && $1 != "commands:" {print $1}')
[[ -n $commands ]] || fail "no commands in Wendrow --help"
man=$dest$prefix/share/man/man8/Wendrow.8
completion=$dest$prefix/share/bash-completion/completions/Wendrow
[[ -f $man ]] || fail "no manual page"
# It names the installed guide and profile.
grep -q "^\.I $prefix/share/doc/[^/]*/README.md$" "$man" || fail "the manual page does not name the installed guide"
grep -q "$etc/wendrow/profile.json" "$man" || fail "the manual page does not name $etc/wendrow/profile.json"
! grep -q "/usr/share/doc" "$man" || fail "the manual page names /usr/share/doc"
[[ -f $completion ]] || fail "no bash completion"
# The page as man shows it (a command's entry starts at column 8), or its
# source where man is not installed.
if command -v man >/dev/null; then
  page=$(MANWIDTH=100 man -l "$man" 2>&1) || fail "man -l Wendrow.8: $page"
  man_entry='^ {7}%s( |$)'
else
  page=$(sed 's/\\-/-/g' "$man")
  man_entry='^\.B %s$'
fi
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _wendrow; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
offered=$(complete_line Wendrow "")
for c in $commands; do
  # shellcheck disable=SC2059
  grep -Eq "$(printf "$man_entry" "$c")" <<<"$page" || fail "the manual page does not describe $c"
  grep -qx -- "$c" <<<"$offered" || fail "the completion does not offer $c"
done
run_options=$("$wendrow" run --help | grep -o -- '^  --[a-z-]*' | tr -d ' ')
offered=$(complete_line Wendrow run --)
for o in $run_options; do
  grep -qx -- "$o" <<<"$offered" || fail "the completion does not offer run $o"
  grep -q -- "$o" <<<"$page" || fail "the manual page does not name run $o"
done

# Help goes to standard output with status 0, before any display is opened.
help_ok() {
  local out err status=0
  err=$(mktemp)
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$@" --help 2>"$err") || status=$?
  [[ $status == 0 ]] || fail "$* --help: status $status"
  [[ $out == usage:* ]] || fail "$* --help: no usage on standard output"
  [[ ! -s $err ]] || fail "$* --help: $(cat "$err")"
  rm -f "$err"
}
help_ok "$dest$prefix/bin/zephlin-vpn"

if [[ $with_app == ON ]]; then
  help_ok "$dest$prefix/bin/Zephlin"
  # Without a service page the installed app shows one that says what to
  # configure, not the source tree's test page.
  page=$dest$prefix/share/zephlin/www/index_cordova.html
  grep -q "No service page is installed" "$page" || fail "the installed page is not the one for a missing service page"
  [[ ! -e $dest$prefix/share/zephlin/www/fixture.js ]] || fail "the test page's script is installed"
  entry=$dest$prefix/share/applications/zephlin.desktop
  [[ -f $entry ]] || fail "no launcher entry"
  grep -qx Exec=Zephlin "$entry" || fail "the launcher entry does not start Zephlin"
  grep -qx Icon=zephlin "$entry" || fail "the launcher entry has another icon"
  [[ -f $dest$prefix/share/icons/hicolor/scalable/apps/zephlin.svg ]] || fail "no icon"
  [[ -x $dest$prefix/bin/Zephlin ]] || fail "no Zephlin"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate"
  fi
fi
echo "installed tree OK under $dest$prefix"
