#!/usr/bin/env bash
# Builds every native module with GCC and with Clang, -Wall -Wextra and every
# warning an error, against each given interpreter's headers (default
# python3), in a build folder per interpreter and compiler: CMake's cache
# holds both, so a folder made for one cannot serve another.
# --root: then also with the newer GCC and Clang of the root that
# tools/newest_root.sh makes, against its python3.14 and python3.15.
# A compiler (or the root) that is missing fails under CI (ZELKOR_CI=1) and
# is skipped, with a note, elsewhere.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
with_root=0
if [[ ${1:-} == --root ]]; then
    with_root=1
    shift
fi
(($#)) || set -- python3
status=0
mkdir -p build
for python in "$@"; do
    if ! pyexe=$(command -v "$python"); then
        echo "warnings: $python is not installed" >&2
        status=1
        continue
    fi
    pyver=$("$pyexe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    for cxx in g++ clang++; do
        if ! command -v "$cxx" >/dev/null; then
            if [[ ${ZELKOR_CI:-} == 1 ]]; then
                echo "warnings: $cxx is not installed" >&2
                status=1
            else
                echo "warnings: $cxx is not installed; skipped"
            fi
            continue
        fi
        cxxver=$("$cxx" -dumpversion)
        what="$cxx $cxxver, Python $pyver"
        dir=build/warnings-py$pyver-$cxx-$cxxver
        if cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DPython_EXECUTABLE="$pyexe" \
            -DCMAKE_BUILD_TYPE=Release -DZELKOR_WERROR=ON >"$dir.log" 2>&1 &&
            cmake --build "$dir" -j "$(nproc)" >>"$dir.log" 2>&1; then
            echo "warnings: $what: none"
        else
            grep -E "error|warning" "$dir.log" | head -20 >&2 || true
            echo "warnings: $what: FAILED (see $dir.log)" >&2
            status=1
        fi
    done
done
if ((with_root)); then
    rc=0
    tools/newest_root.sh run "$PWD" "$PWD/tools/build_warnings.sh" python3.14 python3.15 || rc=$?
    if ((rc == 3)) && [[ ${ZELKOR_CI:-} != 1 ]]; then
        echo "warnings: the root's compilers: NOT RUN (no root here; see above)"
    elif ((rc)); then
        status=1
    fi
fi
exit $status
