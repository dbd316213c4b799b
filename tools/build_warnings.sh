#!/usr/bin/env bash
# Builds every native module with GCC and with Clang, -Wall -Wextra and every
# warning an error, against the given interpreter's headers (default python3).
# A compiler that is missing fails under CI (ZELKOR_CI=1) and is skipped,
# with a note, elsewhere.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
python=${1:-python3}
status=0
mkdir -p build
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
    dir=build/warnings-$cxx
    if cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DPython_EXECUTABLE="$(command -v "$python")" \
        -DCMAKE_BUILD_TYPE=Release -DZELKOR_WERROR=ON >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$(nproc)" >>"$dir.log" 2>&1; then
        echo "warnings: $cxx: none"
    else
        grep -E "error|warning" "$dir.log" | head -20 >&2 || true
        echo "warnings: $cxx: FAILED (see $dir.log)" >&2
        status=1
    fi
done
exit $status
