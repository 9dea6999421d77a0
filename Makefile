# The two commands of the README, and their siblings. Every target runs the
# set-up first, so a fresh Debian 12 machine needs nothing by hand.
JOBS ?= $(shell nproc)
# two tests per core: most tests spend their time waiting on a child, a
# socket or a timer, and one test per core left the cores half idle. The
# tests that keep a core busy themselves (a browser test, Vitest, a linter,
# the real window drawing) each take one of HEAVY_TESTS places as well
# (their RESOURCE_GROUPS), one per core: never two of them on one core
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
HEAVY_TESTS ?= $(JOBS)
# the Node.js that scripts/setup brings when the machine's is too old comes
# first, for the tests' and the programs' own node and npx too
export PATH := $(CURDIR)/.deps/node/bin:$(PATH)
ARGS ?=
FUZZ_SECONDS ?= 300

.PHONY: setup run desktop build test test-debug test-asan bench soak fuzz stress-schema clean

setup:
	@scripts/setup

# CI (any run with CI set, as .ci/run sets it) builds with warnings as
# errors, so that a new warning fails it; a developer's build only shows them
WERROR = -DCMAKE_COMPILE_WARNING_AS_ERROR=$(if $(CI),ON,OFF)

# the programs alone, from the same optimised tree that `make test` tests
build: setup
	cmake --preset release $(WERROR)
	cmake --build --preset release -j $(JOBS) --target corvanta-daemon corvanta-desktop

run: build
	@if [ -x build/release/daemon/corvanta-daemon ]; then \
	  exec build/release/daemon/corvanta-daemon $(ARGS); \
	else \
	  echo "Built everything; corvanta-daemon has no entry point yet, so there is nothing to start."; \
	fi

# builds in Release and starts the desktop program (the daemon beside it)
desktop: build
	exec build/release/desktop/corvanta-desktop $(ARGS)

# every test, on the build users run: the same optimised tree, compiler flags
# and linker as `make build` and `make run` (an optimised program can fail
# where a Debug one passes, so the Debug tree is no stand-in for it)
test: setup
	cmake --preset release $(WERROR)
	cmake --build --preset release -j $(JOBS)
	@printf '{"version":{"major":1,"minor":0},"local":[{"heavy":[{"id":"cores","slots":%s}]}]}\n' $(HEAVY_TESTS) \
	  > build/release/test-resources.json
	ctest --preset release -j $(TEST_JOBS) --resource-spec-file $(CURDIR)/build/release/test-resources.json

# the same suite on an unoptimised tree with debug information, for a debugger
test-debug: setup
	cmake --preset debug $(WERROR)
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

test-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench:
	@SETUP_BENCH=1 scripts/setup
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target run-benchmarks

# 10,000 connect/authenticate/close cycles and 50 x 10,000 pings against the
# real daemon, with its descriptors and memory before and after.
soak: setup
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target run-soak

fuzz: setup
	@scripts/fuzz $(FUZZ_SECONDS)

# the message layer's build cost with every family typed (not part of test)
stress-schema: setup
	scripts/stress-schema 2

clean:
	rm -rf build
