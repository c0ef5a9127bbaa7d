# velder developer commands. Every target does its own set-up (scripts/setup.sh).
#   make demo        the end-to-end demonstration with figures
#   make figures     the demo, then its figures into docs/results/ and the docs
#   make test        native GoogleTest suites + the Python test suite
#   make asan        the Python test suite with ASan+UBSan built into the modules
#   make tsan        the native suites under ThreadSanitizer
#   make bench       the native ring benchmark alone
#   make fuzz        libFuzzer on the ring's record path (FUZZ_SECONDS, default 60)
#   make soak        many messages through every mode, resident memory sampled
#   make wheels      one manylinux_2_17 wheel per CPython found (cross-compiled
#                    by the ziglang package's clang; WHEEL_TOOLCHAIN=host for
#                    the machine's compiler), each installed and imported in a
#                    fresh venv
#
# PYTHON picks the interpreter: a version (PYTHON=3.12), a command (python3.12)
# or a path; the default is 3.9. Each version other than 3.9 has its own venv
# (.venv-3.12) and build folders, so versions never mix.
SHELL := /bin/bash
PYTHON ?= 3.9
export PYTHON
PYVER := $(shell scripts/find-python.sh --version '$(PYTHON)' 2>/dev/null)
VSUFFIX := $(if $(filter-out 3.9,$(PYVER)),-$(PYVER))
VENV ?= .venv$(VSUFFIX)
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=
# Extra CMake settings for the package build, e.g. CMAKE_DEFINES="-Ccmake.define.X=Y".
CMAKE_DEFINES ?=

.PHONY: all setup build native-test pytest test demo figures bench asan tsan fuzz soak wheels clean

all: test

setup:
	@VENV=$(VENV) EXTRAS=$${EXTRAS:-test} scripts/setup.sh

build: setup
	@echo "build: installing velder into $(VENV) ($$($(VPY) -V))"
	@$(VPY) -m pip install -q --no-build-isolation --no-deps . \
	    -Cbuild-dir=build/$(notdir $(VENV))/{wheel_tag} \
	    -Ccmake.define.VELDER_WERROR=ON $(CMAKE_DEFINES)

native-test: setup
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" scripts/native-tests.sh build/native$(VSUFFIX) ""

pytest: build
	@cd tests && PYTHONFAULTHANDLER=1 ../$(VPY) -m pytest -q $(PYTEST_ARGS) .

test: native-test pytest

demo:
	@VENV=$(VENV) EXTRAS=test,demo scripts/setup.sh
	@$(MAKE) --no-print-directory build EXTRAS=test,demo
	@$(VPY) bench/demo.py $(DEMO_ARGS)

figures:
	@$(MAKE) --no-print-directory demo DEMO_ARGS="--publish $(DEMO_ARGS)"

bench: setup
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" scripts/native-tests.sh build/native$(VSUFFIX) "" bench

asan:
	@$(MAKE) --no-print-directory build VENV=.venv-asan$(VSUFFIX) \
	    CMAKE_DEFINES="-Ccmake.define.VELDER_SANITIZE=address -Ccmake.build-type=RelWithDebInfo"
	@scripts/run-asan.sh .venv-asan$(VSUFFIX) $(PYTEST_ARGS)

tsan: setup
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" scripts/native-tests.sh build/tsan$(VSUFFIX) thread

fuzz: setup
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" scripts/fuzz-ring.sh $(FUZZ_SECONDS)

# SOAK_ARGS, e.g. "--messages 1e7 --only velpipe-fixed" (default 10**8 per mode).
soak: build
	@$(VPY) bench/soak.py $(SOAK_ARGS)

# WHEEL_PYTHONS, e.g. "3.9 3.12" (default: every supported CPython found);
# WHEEL_TOOLCHAIN, WHEEL_GLIBC, WHEEL_MAX_GLIBC: see scripts/wheels.sh.
wheels:
	@scripts/wheels.sh $(WHEEL_PYTHONS)

clean:
	rm -rf build dist .venv .venv-*
