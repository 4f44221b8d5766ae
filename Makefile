# One word for a newcomer: `make demo`, `make test`, `make bench`, `make fuzz`.
# Everything goes through CMake; the first step installs what is missing.
#
# `make test` is the everyday loop: it builds the programs as shipped in build/
# and runs every test there once (ctest).
# `make check` is the full gate and the CI command (.ci/run). Its stages run one
# after the other, and the first that fails ends it:
#   make test    build/       the programs as shipped; every test (ctest)
#   test-asan    build-asan/  the same sources under AddressSanitizer +
#                             UndefinedBehaviorSanitizer (no benchmarks); every
#                             test again, any sanitizer report fails
#   test-fuzz    build-fuzz/  clang's libFuzzer targets of fuzz/, each fuzzed
#                             FUZZ_SECONDS
#   format-check              clang-format --dry-run -Werror over every C and C++
#                             source git tracks (scripts/check-format.sh)
# Each stage prints how long it took. `make format` rewrites the sources that
# the format check names. `make fuzz` fuzzes each target FUZZ_LONG_SECONDS.

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 15
FUZZ_LONG_SECONDS ?= 600

# ccache, when installed, makes rebuilds of all three folders cheap.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DRELAYBENCH_SANITIZE=ON -DRELAYBENCH_BENCH=OFF
FUZZ_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAYBENCH_FUZZ=ON \
              -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

.PHONY: all deps configure build test check test-plain test-asan test-fuzz format format-check \
        fuzz demo bench package clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(LAUNCHER)

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) $(ASAN_FLAGS) $(LAUNCHER)

$(FUZZ_DIR)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_DIR) $(FUZZ_FLAGS) $(LAUNCHER)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	@bash scripts/timed.sh "make test: build and tests" $(MAKE) --no-print-directory test-plain

check:
	@$(MAKE) --no-print-directory test
	@bash scripts/timed.sh "make check: sanitizer build and tests" $(MAKE) --no-print-directory test-asan
	@bash scripts/timed.sh "make check: fuzzing" $(MAKE) --no-print-directory test-fuzz
	@bash scripts/timed.sh "make check: format" $(MAKE) --no-print-directory format-check

test-plain: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)
	@bash scripts/run-sanitized-tests.sh $(ASAN_DIR) $(JOBS)

test-fuzz: deps $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target relaybench_fuzzers
	cd $(FUZZ_DIR) && RELAYBENCH_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS)

format-check: deps
	@bash scripts/check-format.sh

format: deps
	@bash scripts/check-format.sh --fix

fuzz:
	@$(MAKE) --no-print-directory test-fuzz FUZZ_SECONDS=$(FUZZ_LONG_SECONDS)

# Quiet: a progress line while building, the log only if the build fails.
demo: deps
	@bash scripts/quiet-build.sh $(BUILD_DIR) $(JOBS) $(CMAKE_FLAGS) $(LAUNCHER)
	@bash scripts/demo.sh $(BUILD_DIR)

bench: build
	@bash scripts/run-bench.sh $(BUILD_DIR)

# The Debian package (CPack), in $(BUILD_DIR)/.
package: build
	cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
