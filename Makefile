# Nimbrel: `make run` serves on 127.0.0.1:8000, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# A compiler cache, when the machine has one, makes rebuilds of unchanged sources free.
CCACHE := $(shell command -v ccache 2>/dev/null)

.PHONY: setup build run test bench clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/nimbrel --host 127.0.0.1 --port 8000

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# Benchmarks are never part of `make test`; the README lists each one and its figures.
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_events bench_plan bench_execute bench_dbscan
	./$(BUILD_DIR)/bench/bench_events
	./$(BUILD_DIR)/bench/bench_plan
	./$(BUILD_DIR)/bench/bench_execute
	/usr/bin/python3 bench/scan_bench.py --binary $(BUILD_DIR)/nimbrel
	/usr/bin/python3 bench/thumb_bench.py --binary $(BUILD_DIR)/nimbrel
	/usr/bin/python3 bench/dbscan_bench.py --binary $(BUILD_DIR)/bench/bench_dbscan

clean:
	rm -rf $(BUILD_DIR)
