#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages render without warnings, and each tool's page names the
# same options as its --help.
# usage: man_test.sh MANDIR SIM CAT SPY [EMULATOR ARGS...]
set -u
man=$1 sim=$2 cat=$3 spy=$4
shift 4
emu="$*"
. "$(dirname "$0")/tools_lib.sh"

for page in "$man"/*.[0-9]; do
    out=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$out" ] || fail "$(basename "$page"): $out"
done

options_of_help() { $emu "$1" --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u; }
options_of_page() { sed 's/\\-/-/g' "$1" | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u; }
for pair in "$sim:zeldtu-sim" "$cat:zeldtu-cat" "$spy:zeldtu-spy"; do
    tool=${pair%:*} name=${pair#*:}
    help=$(options_of_help "$tool")
    page=$(options_of_page "$man/$name.1")
    [ -n "$help" ] && [ "$help" = "$page" ] ||
        fail "$name: --help and the page differ: $(echo "$help" | tr '\n' ' ') / $(echo "$page" | tr '\n' ' ')"
done

finish "manual pages"
