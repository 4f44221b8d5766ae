# One word for a newcomer: `make demo`, `make test`, `make bench`.
# Everything goes through CMake in build/; the first step installs what is missing.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test demo bench package clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Quiet: a progress line while building, the log only if the build fails.
demo: deps
	@bash scripts/quiet-build.sh $(BUILD_DIR) $(JOBS) $(CMAKE_FLAGS)
	@bash scripts/demo.sh $(BUILD_DIR)

bench: build
	@bash scripts/run-bench.sh $(BUILD_DIR)

# The Debian package (CPack), in $(BUILD_DIR)/.
package: build
	cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR)
