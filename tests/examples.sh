#!/bin/sh
# SPDX-License-Identifier: MIT
# The C examples of the README, the manual pages and the header, as a reader
# would copy them.
#
# usage: examples.sh header HEADER OUT
#     writes the header's waiting loop (its indented example that calls
#     poll) to OUT, for a test to drive
# usage: examples.sh compile WORKDIR CC "CFLAGS" INCLUDEDIR LIBDIR FILE...
#     compiles every C example of each FILE against the library in LIBDIR:
#     Markdown's ```c blocks; a manual page's .EX/.EE blocks, all of them in
#     a page of section 3 (the library's), those that begin with #include
#     in the others (whose examples are shell sessions and logs); the
#     header's waiting loop inside a function that declares what it uses,
#     and the header's whole programs (its examples that define main).
#     Each program is linked as WORKDIR/<file>-<n>; the README's and section
#     3 pages' having no C example at all fails, as a sign the extraction
#     broke.
set -u

# The header's examples are blocks of comment lines indented past " *     ",
# blank comment lines within them included.  header_example prints the first
# block that holds a poll() call; header_programs writes each block that
# defines main to $2-<n>.c, n from 2, and prints how many.
header_blocks() {
    awk -v want="$2" -v out="${3:-}" '
        /^ \*     / { block = block substr($0, 8) "\n"; next }
        /^ \*$/ && block != "" { block = block "\n"; next }
        {
            if (want == "loop" && block ~ /poll\(/) { printf "%s", block; exit }
            if (want == "programs" && block ~ /int main\(/) { n++; printf "%s", block > (out "-" n + 1 ".c") }
            block = ""
        }
        END { if (want == "programs") print n + 0 }
    ' "$1"
}
header_example() { header_blocks "$1" loop; }

# Writes each C example of $1 to $2-<n>.c; prints how many.
extract() {
    case "$1" in
    *.md)
        awk -v out="$2" '
            /^```c[[:space:]]*$/ { n++; file = out "-" n ".c"; inside = 1; next }
            /^```/ && inside { inside = 0; close(file); next }
            inside { print > file }
            END { print n + 0 }
        ' "$1"
        ;;
    *.[0-9])
        case "$1" in *.3) all=1 ;; *) all=0 ;; esac
        awk -v out="$2" -v all="$all" '
            /^\.EX/ { inside = 1; first = 1; next }
            /^\.EE/ { if (inside && !skip) close(file); inside = 0; skip = 0; next }
            inside && first {
                first = 0
                if (!all && $0 !~ /^#include/) { skip = 1; next }
                n++; file = out "-" n ".c"
            }
            inside && !skip {
                line = $0
                gsub(/\\-/, "-", line); gsub(/\\&/, "", line); gsub(/\\\(aq/, "\047", line)
                gsub(/\\\(dq/, "\"", line); gsub(/\\e/, "\\", line)
                print line > file
            }
            END { print n + 0 }
        ' "$1"
        ;;
    *.h)
        {
            printf '#include <poll.h>\n#include <zeldtu.h>\n\nvoid use(const unsigned char *buf, int n);\n\n'
            printf 'void wait_and_receive(int fd) {\n    unsigned char buf[256];\n    int n;\n'
            header_example "$1"
            printf '}\n'
        } >"$2-1.c"
        programs=$(header_blocks "$1" programs "$2")
        grep -q 'poll(' "$2-1.c" && echo $((1 + programs)) || echo 0
        ;;
    *) echo 0 ;;
    esac
}

compile_all() {
    work=$1 cc=$2 cflags=$3 inc=$4 lib=$5
    shift 5
    rm -rf "$work" && mkdir -p "$work" || exit 1
    failures=0 total=0
    for f in "$@"; do
        name=$(basename "$f")
        count=$(extract "$f" "$work/$name")
        case "$name" in
        *.md | *.3 | *.h) [ "$count" -gt 0 ] || { echo "FAIL: $name: no C example found"; failures=$((failures + 1)); } ;;
        esac
        i=1
        while [ "$i" -le "$count" ]; do
            src="$work/$name-$i.c"
            # A fragment (the header's) is compiled, a program also linked.
            if grep -q 'int main(' "$src"; then
                # shellcheck disable=SC2086
                $cc $cflags -std=c99 -pedantic -Wall -Wextra -Wconversion -Werror -I"$inc" "$src" \
                    -L"$lib" -lzeldtu -Wl,-rpath,"$lib" -o "$work/$name-$i" 2>"$src.log"
            else
                # shellcheck disable=SC2086
                $cc $cflags -std=c99 -pedantic -Wall -Wextra -Wconversion -Werror -I"$inc" -c "$src" \
                    -o "$work/$name-$i.o" 2>"$src.log"
            fi
            if [ $? -eq 0 ] && [ ! -s "$src.log" ]; then
                echo "ok: $name example $i"
            else
                echo "FAIL: $name example $i does not compile as it stands:"
                cat -n "$src"
                cat "$src.log"
                failures=$((failures + 1))
            fi
            total=$((total + 1))
            i=$((i + 1))
        done
    done
    [ "$failures" -eq 0 ] && echo "examples: all $total compile"
    exit "$failures"
}

case "${1:-}" in
header) header_example "$2" >"$3" && grep -q 'poll(' "$3" ;;
compile) shift; compile_all "$@" ;;
*) echo "usage: examples.sh header HEADER OUT | compile WORKDIR CC CFLAGS INCLUDEDIR LIBDIR FILE..." >&2; exit 2 ;;
esac
