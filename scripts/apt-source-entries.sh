#!/usr/bin/env bash
# Prints deb822 source-package entries ("Types: deb-src") for the binary
# entries of release CODENAME (and its -updates, -security, ... suites) that
# the given apt source files name, with their own address, suites,
# components and key.  Reads one-line ".list" files and deb822 ".sources"
# files; disabled entries are skipped.  Exits 1 when it finds none.
#
#   scripts/apt-source-entries.sh bookworm /etc/apt/sources.list.d/debian.sources ...
set -euo pipefail
codename="$1"; shift
awk -v codename="$codename" '
  function flush() {
    if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites ~ "(^| )" codename "(-[a-z]+)?( |$)") {
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
      if (signed != "") printf "Signed-By: %s\n", signed
      printf "\n"
      found = 1
    }
    types = uris = suites = comps = signed = enabled = ""
  }
  # A new file ends the last paragraph of the one before.
  FNR == 1 { flush() }
  # One-line entries: deb [options] URI suite component...
  FILENAME ~ /\.list$/ || FILENAME ~ /sources\.list$/ {
    if ($1 != "deb") next
    i = 2
    if ($2 ~ /^\[/) {
      for (; i <= NF; i++) {
        if ($i ~ /signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
        if ($i ~ /\]$/) { i++; break }
      }
    }
    types = "deb"; uris = $i; suites = $(i + 1)
    for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
    flush()
    next
  }
  # deb822 paragraphs.
  /^[ \t]*$/ { flush(); next }
  /^#/ || /^[ \t]/ { next }
  {
    key = tolower($1); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
    if (key == "types:") types = val
    else if (key == "uris:") uris = val
    else if (key == "suites:") suites = val
    else if (key == "components:") comps = val
    else if (key == "signed-by:") signed = val
    else if (key == "enabled:") enabled = tolower(val)
  }
  END { flush(); exit found ? 0 : 1 }
' "$@"
