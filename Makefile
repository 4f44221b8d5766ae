# One word for a newcomer: `make demo`, `make test`, `make bench`, `make fuzz`.
# Everything goes through CMake (with Ninja); the first step installs what is missing.
#
# `make unit` is the seconds-long loop: it builds only what the unit tests run
# and runs them (no display, no window, no end-to-end test).
# `make test` is the everyday loop: it builds the programs as shipped in build/
# and runs every test there once (ctest), except the package tests.
# `make check` is the full gate and the CI command (.ci/run), run by
# scripts/gate.sh. Its stages run one after the other, and the first that fails
# ends it:
#   make test    build/       the programs as shipped; every test but the package's
#   test-package build/       install tree, Debian package, lintian, validators
#   test-asan    build-asan/  the same sources under AddressSanitizer +
#                             UndefinedBehaviorSanitizer (no benchmarks); every
#                             test again, any sanitizer report fails
#   test-tsan    build-tsan/  ThreadSanitizer: only the tests that drive the
#                             serial library's threads (TSAN_TESTS) and the
#                             targets they need; any report fails
#   test-fuzz    build-fuzz/  clang's libFuzzer targets of fuzz/, each fuzzed
#                             FUZZ_SECONDS
#   build-bench  build/       the benchmark programs (built, not run: `make bench`
#                             runs them); `make test` does not build them
#   format-check              clang-format --dry-run -Werror over every C and C++
#                             source git tracks (scripts/check-format.sh)
# Each stage prints how long it took ("make check: <stage> took N s (status S)").
# The folders of the later stages are built in the background at nice 19 while
# the earlier stages run (asan-build, tsan-build, fuzz-build from the start,
# build-bench after the package tests); a stage waits for its folder's
# background build (raising it to normal priority where the system allows),
# then builds it itself (see scripts/gate.sh).
# `make check` compiles with warnings as errors (WERROR=ON: -DRELAYBENCH_WERROR=ON
# in build/, build-tsan/ and build-fuzz/; a folder configured before is switched
# to it), build-asan/ not yet.
# `make format` rewrites the sources that the format check names. `make fuzz`
# fuzzes each target FUZZ_LONG_SECONDS.

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
# The tests of build/ and build-asan/ spend most of their time waiting for a
# line, a program or a window: twice as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
FUZZ_SECONDS ?= 15
FUZZ_LONG_SECONDS ?= 600

# ccache, when installed, makes rebuilds of all three folders cheap.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Ninja (installed by scripts/install-deps.sh) schedules the whole build as one
# graph; a folder configured before keeps its generator.
GENERATOR ?= -G Ninja
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DRELAYBENCH_SANITIZE=ON -DRELAYBENCH_BENCH=OFF
TSAN_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DRELAYBENCH_TSAN=ON -DRELAYBENCH_BENCH=OFF
# The ThreadSanitizer stage: the tests of the serial library and those that load
# it and keep its writer thread busy (docs/testing.md says which are left out and
# why), and the targets they run. Left out: the fuzz input replays (one thread),
# the network test that runs Pendrel on an X display (reports inside Qt's D-Bus
# thread), the trace test whose burst must outrun the trace's writer thread
# (under ThreadSanitizer the writer keeps up), and the stop-signal test of a
# signal sent to a thread about to wait in poll (ThreadSanitizer holds a signal
# back until the thread's next intercepted call; once it stayed held past the poll).
TSAN_TESTS ?= ^seriallib\.|^relaylink\.|^relayctl\.e2e\.|^relaypanel\.faults$$|^inputbridge\.faults$$
TSAN_EXCLUDE ?= \.fuzz_inputs\.|RealPendrelTicksThroughTheNetwork|Trace\.EventsBeyondTheBufferAreCountedWhereTheyAreMissing|StopSignalTrap\.WakesAWaitingPoll
TSAN_TARGETS ?= seriallib_unit_tests seriallib_driver_count_tests network_line_tests \
                line_return_tests seriallib_device_identity_tests relaylink_tests \
                relayctl_e2e_test panel_faults_test bridge_faults_test
FUZZ_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAYBENCH_FUZZ=ON \
              -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
TIMED = bash scripts/timed.sh
# WERROR=ON (as `make check` sets it) compiles with -Werror; empty leaves each
# folder as it is configured.
WERROR ?=
WERROR_FLAG := $(if $(WERROR),-DRELAYBENCH_WERROR=$(WERROR))
# configure-folder DIR FLAGS: a folder without a cache is configured with FLAGS;
# one configured before keeps its generator and settings, and only takes WERROR.
define configure-folder
	@if [ ! -f $(1)/CMakeCache.txt ]; then \
	  cmake -S . -B $(1) $(GENERATOR) $(2) $(WERROR_FLAG) $(LAUNCHER); \
	elif [ -n "$(WERROR_FLAG)" ]; then \
	  cmake -S . -B $(1) $(WERROR_FLAG) >/dev/null; \
	fi
endef

.PHONY: all deps configure build build-bench unit test check test-plain test-package test-asan test-tsan test-fuzz run-tests \
        configure-build configure-asan configure-tsan configure-fuzz asan-build tsan-build fuzz-build \
        format format-check fuzz demo bench package clean

all: build

deps:
	@bash scripts/install-deps.sh

configure-build:
	$(call configure-folder,$(BUILD_DIR),$(CMAKE_FLAGS))

# Not yet with -Werror: no ASan build has been shown free of warnings (gcc warns
# differently with -fsanitize=address); WERROR=ON leaves this folder as it is.
configure-asan: WERROR_FLAG :=
configure-asan:
	$(call configure-folder,$(ASAN_DIR),$(ASAN_FLAGS))

configure-tsan:
	$(call configure-folder,$(TSAN_DIR),$(TSAN_FLAGS))

configure-fuzz:
	$(call configure-folder,$(FUZZ_DIR),$(FUZZ_FLAGS))

configure: deps configure-build

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target relaybench_unit_tests
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^unit$$'

test: deps
	@$(TIMED) "make test: configure" $(MAKE) -s --no-print-directory configure-build
	@$(TIMED) "make test: build" cmake --build $(BUILD_DIR) -j $(JOBS)
	@$(TIMED) "make test: tests" $(MAKE) --no-print-directory run-tests

check: export WERROR = ON
check:
	@MAKE="$(MAKE)" bash scripts/gate.sh

# Every test of build/ but the package's (label package: `make test-package`).
test-plain: build
	@$(MAKE) --no-print-directory run-tests

run-tests:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) -LE '^package$$'

test-package: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^package$$'

asan-build: deps configure-asan
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: asan-build
	@bash scripts/run-sanitized-tests.sh $(ASAN_DIR) $(TEST_JOBS)

tsan-build: deps configure-tsan
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: tsan-build
	@bash scripts/run-sanitized-tests.sh $(TSAN_DIR) $(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_EXCLUDE)'

fuzz-build: deps configure-fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target relaybench_fuzzers

test-fuzz: fuzz-build
	cd $(FUZZ_DIR) && RELAYBENCH_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS)

format-check: deps
	@bash scripts/check-format.sh

format: deps
	@bash scripts/check-format.sh --fix

fuzz:
	@$(MAKE) --no-print-directory test-fuzz FUZZ_SECONDS=$(FUZZ_LONG_SECONDS)

# Quiet: a progress line while building, the log only if the build fails.
demo: deps
	@bash scripts/quiet-build.sh $(BUILD_DIR) $(JOBS) $(GENERATOR) $(CMAKE_FLAGS) $(LAUNCHER)
	@bash scripts/demo.sh $(BUILD_DIR)

build-bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target relaybench_benchmarks

bench: build-bench
	@bash scripts/run-bench.sh $(BUILD_DIR)

# The Debian package (CPack), in $(BUILD_DIR)/.
package: build
	cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) build-gate
