# The README's commands. Logic lives in tools/; these targets only call it.
PYTHON ?= python3
# Extra arguments, e.g. make test PYTEST_ARGS="-k dialect -x", make bench BENCH_ARGS=--quick
PYTEST_ARGS ?=
BENCH_ARGS ?=

# $(call venv_with_package,DIR,PACKAGE,REQUIREMENTS...): a venv at DIR holding
# the package built from this checkout (PACKAGE: "." or ".[extra]").
define venv_with_package
$(PYTHON) -m venv $(1) && \
$(1)/bin/python -m pip install -q --disable-pip-version-check "$(2)" $(foreach r,$(3),-r $(r))
endef

.PHONY: test test-all test-newest test-sanitize warnings wheel-check demo bench leakcheck docs

# The default python3 (pydantic 2, ML frameworks) and pyenv's 3.9 (pydantic 1).
test:
	$(PYTHON) tools/run_tests.py $(if $(PYTEST_ARGS),-- $(PYTEST_ARGS))

# What CI runs: every pyenv CPython from 3.9 on, 3.14 and 3.15 in the root of
# tools/newest_root.sh, and the sanitizer build.
test-all:
	$(PYTHON) tools/run_tests.py --all-interpreters --sanitize $(if $(PYTEST_ARGS),-- $(PYTEST_ARGS))

# CPython 3.14 and 3.15, newer than this machine's own, in a root of Debian's
# development suite that tools/newest_root.sh makes (as root) under /var/tmp.
test-newest:
	$(PYTHON) tools/run_tests.py --legs 3.14,3.15 $(if $(PYTEST_ARGS),-- $(PYTEST_ARGS))

# The native-module tests on AddressSanitizer + UndefinedBehaviorSanitizer builds.
test-sanitize:
	$(PYTHON) tools/run_tests.py --legs asan $(if $(PYTEST_ARGS),-- $(PYTEST_ARGS))

# Every native module built with GCC and Clang, every warning an error: this
# machine's compilers, then the newer ones of the root of tools/newest_root.sh.
warnings:
	tools/build_warnings.sh --root $(PYTHON)

# The wheel from `pip wheel .`, installed without a compiler, passes the suite.
wheel-check:
	tools/wheel_check.sh $(PYTHON)

# The main job: SQL for five databases, run on an embedded database, and a
# model verified in a local MLflow store (DEMO_ARGS=--postgres-url=... for a server).
demo:
	$(call venv_with_package,.venv/demo,.[demo])
	.venv/demo/bin/python examples/run_all.py $(DEMO_ARGS)

# The benchmark on each interpreter of BENCH, in .venv/bench-X.Y (3.14 and 3.15 in the newest
# interpreters' root, where tools/newest_root.sh can make it); a missing one is reported, not fatal.
# make bench BENCH=3.11 BENCH_ARGS=--quick; BENCH_ARGS=--profile for where the native time goes.
BENCH ?= 3.9 3.11 3.13 3.14 3.15
bench:
	$(PYTHON) benchmarks/all_interpreters.py --interpreters "$(BENCH)" $(if $(BENCH_ARGS),-- $(BENCH_ARGS))

# Memory growth over a million calls of each hot entry point (normal build).
leakcheck:
	$(call venv_with_package,.venv/leakcheck,.[mlflow])
	.venv/leakcheck/bin/python tools/leakcheck.py $(LEAKCHECK_ARGS)

# The HTML API reference of every public module into docs/ (open docs/index.html);
# a module that does not import or a page that is missing fails it.
docs:
	$(call venv_with_package,.venv/docs,.[mlflow],requirements/docs.txt)
	.venv/docs/bin/python tools/build_docs.py
