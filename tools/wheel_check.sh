#!/usr/bin/env bash
# Builds the wheel with `pip wheel .`, installs it into a clean venv with no
# compiler reachable (a wheel must not need one), and runs the test suite
# from a copy of tests/ against the installed package.
#   tools/wheel_check.sh [python3]     (make wheel-check)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PYTHON=${1:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$PYTHON" -m pip wheel -q --disable-pip-version-check --no-deps . -w "$work/wheelhouse"
wheel=$(ls "$work"/wheelhouse/zelkor-*.whl)
echo "wheel-check: built $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KB)"

mkdir "$work/nocc"
for c in cc c++ gcc g++ clang clang++; do
    printf '#!/bin/sh\necho "wheel-check: no compiler may run here" >&2\nexit 1\n' > "$work/nocc/$c"
    chmod +x "$work/nocc/$c"
done
"$PYTHON" -m venv "$work/venv"
reqs=(-r requirements/test.txt)
# The ML frameworks where this interpreter has them (see requirements/ml.txt).
if [[ $("$work/venv/bin/python" -c 'import sys; print(sys.version_info[:2] == (3, 11))') == True ]]; then
    reqs+=(-r requirements/ml.txt -c requirements/leg-default.txt)
fi
PATH="$work/nocc:$PATH" CC="$work/nocc/cc" CXX="$work/nocc/c++" \
    "$work/venv/bin/pip" install -q --disable-pip-version-check --only-binary=:all: "$wheel" "${reqs[@]}"

# pyproject.toml beside them: a test checks that the declared version is the
# one installed.
cp -r tests "$work/tests"
cp pyproject.toml "$work/"
cd "$work/tests"
"$work/venv/bin/python" -c 'import zelkor.inference_services.dialectory as d, sys; sys.exit("site-packages" not in d.__file__)'
ZELKOR_CI=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider .
