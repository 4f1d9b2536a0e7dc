# Nimbrel: `make run` serves on 127.0.0.1:8000, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# A compiler cache, when the machine has one, makes rebuilds of unchanged sources free.
CCACHE := $(shell command -v ccache 2>/dev/null)
# Paths inside the checkout are hashed relative to it, so that a fresh clone in another
# folder (as CI makes) still finds the cache warm.
export CCACHE_BASEDIR ?= $(CURDIR)

# The sanitizer build of the unit and API tests, and the libFuzzer build (see CMakePresets.json).
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
# Test programs run under the sanitizers: by default every unit-test program. The API tests
# stay out: on 2 cores they add close to 3 minutes (README, Tests) to a stage that must leave
# `make test` within the hour. Every program (the CMake target test_programs) and the
# service the API tests start:
#   make test-asan ASAN_TESTS=test_programs
ASAN_TESTS ?= common_tests datetime_tests image_io_tests scanner_tests database_tests \
  dedupe_tests places_tests plan_tests transfer_tests search_tests event_engine_tests \
  face_engine_tests index_tests clip_engine_tests clip_hub_tests
# Seconds each fuzz target runs in `make test`; nine targets.
FUZZ_SECONDS ?= 15
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: setup build run test test-release test-variants test-asan test-fuzz fuzz-build bench clean models

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/nimbrel --host 127.0.0.1 --port 8000

# CI: the Release tests, the same unit and API tests under ASan+UBSan, then the fuzzers.
test: test-release test-asan test-fuzz

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# The Release tests once each in a zone 14 hours east of UTC, a year ahead and on one core:
# no test may depend on the zone, today's date or the number of cores. libfaketime moves
# the clock of every process the tests start, the service's and Chromium's included;
# NO_FAKE_STAT keeps it from moving the file times that stat() reports, which it does not
# move back when they are set, so a copy that keeps its source's times would seem to
# shift them by the offset. The style checks read no clock and stay out.
test-variants: build
	TZ=Pacific/Kiritimati ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2 -LE style
	NO_FAKE_STAT=1 faketime -f '+365d' ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2 -LE style
	taskset -c 0 ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2 -LE style

# Only the programs in ASAN_TESTS (and the service the API tests start) are built here;
# the tests of programs not built are left out, and the browser tests stay with the
# Release run, as do the checks against the Python oracles (their fixtures still run when a
# sanitized program needs what they make).
test-asan: setup
	cmake --preset asan $(LAUNCHER) >/dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(if $(filter api_tests test_programs,$(ASAN_TESTS)),nimbrel) $(ASAN_TESTS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j 2 -LE 'browser|oracle' -E '_NOT_BUILT$$'

fuzz-build: setup
	cmake --preset fuzz $(LAUNCHER) >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

test-fuzz: fuzz-build
	bash scripts/run_fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

# Benchmarks are built by `make build` but never run by `make test`; the README lists each
# one and its figures.
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_events bench_plan bench_execute bench_dbscan bench_loop_hold
	./$(BUILD_DIR)/bench/bench_events
	./$(BUILD_DIR)/bench/bench_plan
	./$(BUILD_DIR)/bench/bench_execute
	./$(BUILD_DIR)/bench/bench_loop_hold
	/usr/bin/python3 bench/scan_bench.py --binary $(BUILD_DIR)/nimbrel
	/usr/bin/python3 bench/thumb_bench.py --binary $(BUILD_DIR)/nimbrel
	/usr/bin/python3 bench/dbscan_bench.py --binary $(BUILD_DIR)/bench/bench_dbscan
	/usr/bin/python3 bench/thumb_cache_bench.py --binary $(BUILD_DIR)/nimbrel

# Model weights into MODELS_DIR (the service's default models/ beside the catalogue):
# downloaded from their publishers, or copied from FROM=DIR; every file digest-checked.
MODELS_DIR ?= models
models:
	python3 scripts/models --dest $(MODELS_DIR) $(if $(FROM),--from $(FROM))

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
