# The README's commands. Logic lives in tools/; these targets only call it.
PYTHON ?= python3
# Extra arguments, e.g. make test PYTEST_ARGS="-k dialect -x", make bench BENCH_ARGS=--quick
PYTEST_ARGS ?=
BENCH_ARGS ?=

# $(call venv_with_package,DIR,REQUIREMENTS): a venv at DIR holding the package
# built from this checkout, plus REQUIREMENTS when that file exists.
define venv_with_package
$(PYTHON) -m venv $(1) && \
$(1)/bin/python -m pip install -q --disable-pip-version-check . $(if $(wildcard $(2)),-r $(2))
endef

.PHONY: test test-all demo bench

test:
	$(PYTHON) tools/run_tests.py $(if $(PYTEST_ARGS),-- $(PYTEST_ARGS))

test-all:
	$(PYTHON) tools/run_tests.py --all-interpreters $(if $(PYTEST_ARGS),-- $(PYTEST_ARGS))

demo:
ifneq ($(wildcard tools/run_demo.py),)
	$(PYTHON) tools/run_demo.py
else ifneq ($(wildcard examples/run_all.py),)
	$(call venv_with_package,.venv/demo,examples/requirements.txt)
	.venv/demo/bin/python examples/run_all.py
else
	@echo "make demo: neither tools/run_demo.py nor examples/run_all.py exists yet" >&2; exit 1
endif

bench:
ifneq ($(wildcard benchmarks/run.py),)
	$(call venv_with_package,.venv/bench,benchmarks/requirements.txt)
	.venv/bench/bin/python benchmarks/run.py $(BENCH_ARGS)
else
	@echo "make bench: benchmarks/run.py does not exist yet" >&2; exit 1
endif
