# The README's commands: `make run` and `make test` (and `make bench`).
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build build-asan run test test-asan stress bench clean

all: build

deps:
	@scripts/install-deps.sh

# Line tables only (-g1): backtraces keep file and line, and a cold build
# takes a third less time than with full debug information.
$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" $(CMAKE_ARGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/velmora

# The core libraries again, with AddressSanitizer and UndefinedBehaviorSanitizer.
$(ASAN_DIR)/build.ninja: | deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" \
	  -DVELMORA_SANITIZE=ON -DVELMORA_CORE_ONLY=ON \
	  -DVELMORA_BUILD_BENCH=OFF $(CMAKE_ARGS)

build-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-suppressions.txt \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --timeout 600 \
	  --output-junit $(CURDIR)/$(ASAN_DIR)/test-results.xml

# Both trees run whatever the first gives; the skipped tests are listed at
# the end, and the status is the trees' own.
test: build build-asan
	@rm -f $(BUILD_DIR)/test-results.xml $(ASAN_DIR)/test-results.xml; status=0; \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600 \
	  --output-junit $(CURDIR)/$(BUILD_DIR)/test-results.xml || status=1; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	scripts/skipped-tests.py $(BUILD_DIR)/test-results.xml $(ASAN_DIR)/test-results.xml; \
	exit $$status

# The desktop and end-to-end tests RUNS times with every core kept busy;
# prints each test's failures out of RUNS (scripts/stress-tests.sh).
RUNS ?= 10
STRESS_TESTS ?=
stress: build
	scripts/stress-tests.sh --runs $(RUNS) --build $(BUILD_DIR) $(if $(STRESS_TESTS),--tests '$(STRESS_TESTS)')

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
