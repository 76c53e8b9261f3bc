# Front door: `make` builds, `make test` builds and runs every test,
# `make run` builds and starts vellomar on the default wiring.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test test-sanitize run bench clean

all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure

test-sanitize:
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELLOMAR_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

run: build
	@if [ -x $(BUILD)/vellomar ]; then $(BUILD)/vellomar $(ARGS); \
	else echo "vellomar: the terminal program is not built yet"; exit 1; fi

bench: build
	@bench/run

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
