# `make test` and `make run` do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test unit run ui bench bench-large sanitize clean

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
	@JOBS=$(JOBS) scripts/run-tests $(BUILD)

unit: build
	@ctest --test-dir $(BUILD) -L unit --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/tevra ]; then exec $(BUILD)/tevra; else exec $(BUILD)/tevra-ipc; fi

bench: build
	@scripts/run-bench $(BUILD)

# The first sync and body prefetch of 300,000 messages through the program, beside 10,000: too long for
# every `make bench`.
bench-large: build
	@scripts/run-bench $(BUILD) --large

# The unit and integration tests built with AddressSanitizer and UndefinedBehaviorSanitizer, in their own folder.
SANITIZE_BUILD ?= $(BUILD)-sanitize
sanitize: ui
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVRA_SANITIZE=ON -DTEVRA_BUILD_GUI=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_BUILD) -L 'unit|integration' --output-on-failure --timeout 1800 -j $(JOBS)

clean:
	rm -rf $(BUILD)
