#!/bin/bash
# scripts/apt-source-entries.sh: source entries from a machine's own apt
# sources, for its release only.
set -euo pipefail
script=$1
dir=$(mktemp -d /tmp/zephlin-apt-XXXXXX)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/sources.list" <<'LIST'
# a comment
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.example/debian bookworm main contrib
deb-src http://mirror.example/debian bookworm main
deb http://mirror.example/debian bullseye main
LIST
cat >"$dir/extra.sources" <<'SRC'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/b.gpg

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
SRC

got=$(bash "$script" bookworm "$dir/sources.list" "$dir/extra.sources")
want='Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main contrib
Signed-By: /usr/share/keyrings/a.gpg

Types: deb-src
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/b.gpg'
if [[ $got != "$want" ]]; then
  echo "FAIL: got"; echo "$got"; exit 1
fi
# Nothing of this release: a failing status.
if bash "$script" trixie "$dir/sources.list" >/dev/null; then echo "FAIL: entries for trixie"; exit 1; fi
echo "apt source entries OK"
