#!/bin/sh
# The Windows check refuses each fixture for its own fault and passes the fixed form, so a
# passing check of the tree means something. Checks the fixtures only, never the tree.
# Usage: windows-check-test.sh WORK_DIRECTORY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$1
status=0

# expect STATUS FIXTURE TEXT: the check of FIXTURE ends with STATUS and its output holds TEXT.
expect() {
    output=$(LC_ALL=C "$here/../scripts/check-windows.sh" --build-dir "$work" --only "$here/windows/$2" 2>&1) &&
        actual=0 || actual=$?
    if [ "$actual" -ne "$1" ] || ! printf '%s\n' "$output" | grep -qF -- "$3"; then
        echo "FAIL $2: expected status $1 and \"$3\", got status $actual:"
        printf '%s\n' "$output"
        status=1
    else
        echo "ok   $2"
    fi
}

expect 0 guarded.cpp "every source (1) compiles as Windows code"
expect 1 misspelt-call.cpp "'SetConsoleCtrlHandlr' was not declared in this scope"
expect 1 unguarded-unistd.cpp "unguarded-unistd.cpp:3: <unistd.h> is a POSIX header"
exit $status
