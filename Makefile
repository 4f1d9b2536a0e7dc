# Nimbrel: `make run` serves on 127.0.0.1:8000, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/nimbrel --host 127.0.0.1 --port 8000

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bash bench/run_all

clean:
	rm -rf $(BUILD_DIR)
