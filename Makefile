# `make test` and `make run` do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test unit run ui bench clean

all: build

deps:
	@scripts/install-deps
	@scripts/fetch-sqlite

ui: deps
	@if [ -x scripts/build-ui ]; then scripts/build-ui; fi

configure: ui
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD)

unit: build
	@ctest --test-dir $(BUILD) -L unit --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/tevra ]; then exec $(BUILD)/tevra; else exec $(BUILD)/tevra-ipc; fi

bench: build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
