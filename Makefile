# Thin wrapper around CMake/CTest. `make run` and `make test` work on a fresh Debian 12 machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure configure-release build test test-sanitize bench fuzz run clean package

all: build

deps:
	@bash scripts/install-deps.sh

# build/ is the developer's build (-O1, see HALCYRA_DEV_BUILD); what ships and what is benchmarked
# builds at -O2 in build-release/.
configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja -DHALCYRA_DEV_BUILD=ON

RELEASE_DIR ?= build-release
configure-release: deps
	@test -f $(RELEASE_DIR)/build.ninja || cmake -S . -B $(RELEASE_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The two Debian packages (halcyra, halcyra-server) in $(RELEASE_DIR)/packages.
# Only what the two packages hold is built; the tests run in build/.
package: configure-release
	cmake --build $(RELEASE_DIR) --target halcyra halcyra-server -j $(JOBS)
	cpack --config $(RELEASE_DIR)/CPackConfig.cmake -B $(RELEASE_DIR)/packages

# Most tests wait on their servers: twice as many as there are cores run at once.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of the layers below Qt Quick, the server and
# their tests, in a build folder of its own. Any fault or leak ends the test that met it.
SANITIZE_DIR ?= build-sanitize
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0

test-sanitize: deps
	@test -f $(SANITIZE_DIR)/build.ninja || cmake -S . -B $(SANITIZE_DIR) -G Ninja -DHALCYRA_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

bench: configure-release
	cmake --build $(RELEASE_DIR) --target benchmarks -j $(JOBS)
	bash scripts/run-bench.sh $(RELEASE_DIR)

# libFuzzer targets in build-fuzz (clang), each run for FUZZ_SECONDS (default 60).
fuzz:
	@bash scripts/install-deps.sh fuzz
	bash scripts/fuzz.sh

run: build
	bash scripts/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
