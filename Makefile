# Front door: `make` builds, `make test` builds and runs every test,
# `make run` builds and starts vellomar on the default wiring. Each first
# installs what it needs when it is missing (tools/install-deps).
BUILD ?= build
SAN_BUILD ?= build-sanitize
CLANG_BUILD ?= build-clang
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -Werror -D_FORTIFY_SOURCE=2" -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# What `make install` puts under $(DESTDIR)$(PREFIX); the install test
# holds the build to this list.
INSTALLED = bin/vellomar share/man/man1/vellomar.1 share/bash-completion/completions/vellomar

.PHONY: all build test test-sanitize test-clang test-fresh fuzz run bench install uninstall deb clean

all: build

# What tools/install-deps is asked for before the build: a target that needs
# more asks for all of it at once, so what is missing is named (and sudo is
# asked) once, before anything is built.
NEEDS = build
test: NEEDS = build test
deb: NEEDS = build deb

build:
	@tools/install-deps $(NEEDS)
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@tools/install-deps $(NEEDS)
	@cd $(BUILD) && ctest --output-on-failure

test-sanitize:
	@tools/install-deps build test
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELLOMAR_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

# Every target again with clang and libc++ (in $(CLANG_BUILD)/), warnings
# as errors: libc++ names a missing standard include that libstdc++ lets
# through, and _FORTIFY_SOURCE (Ubuntu's default) an unchecked result of a
# call that must be checked. GoogleTest is built from its source for it; the unit tests run
# (seconds), the end-to-end and packaging ones are make test's.
test-clang:
	@tools/install-deps build clang
	@cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FLAGS) \
	   -DVELLOMAR_GTEST_SOURCE=/usr/src/googletest $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@cmake -S bench -B $(CLANG_BUILD)/bench -DCMAKE_BUILD_TYPE=Release $(CLANG_FLAGS) >/dev/null
	@cmake --build $(CLANG_BUILD)/bench -j $(JOBS)
	@cd $(CLANG_BUILD) && ctest --output-on-failure -E '^(e2e|packaging_.*)$$'

# The fuzz targets (clang's libFuzzer), each run FUZZ_SECONDS on a corpus
# kept in the build; a crash stops the run and leaves its input there.
fuzz:
	@tools/install-deps build fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVELLOMAR_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@for target in telnet_codec net_line modem screen; do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/crashes; \
	  echo "fuzz_$$target: $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/crashes/$$target- $(FUZZ_BUILD)/corpus/$$target 2>$(FUZZ_BUILD)/fuzz_$$target.log || \
	    { tail -40 $(FUZZ_BUILD)/fuzz_$$target.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/fuzz_$$target.log; \
	done

# The README's two commands on fresh Debian 12, Debian 13 and Ubuntu 24.04
# roots, as root and as a sudo user (as root; long: see tools/test-fresh).
test-fresh:
	@tools/test-fresh $(ARGS)

# `make run` builds the program alone, quietly (its build's output only when
# it fails), then starts it.
run:
	@tools/install-deps build
	@echo "Building vellomar..."
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) && \
	   cmake --build $(BUILD) -j $(JOBS) --target vellomar; } >$(BUILD)/run-build.log 2>&1 || \
	   { cat $(BUILD)/run-build.log; exit 1; }
	@$(BUILD)/vellomar $(ARGS)

bench: build
	@bench/run

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	rm -f $(addprefix "$(DESTDIR)$(PREFIX)"/,$(INSTALLED))

# A Debian package of the build, in $(BUILD)/.
deb: build
	@tools/install-deps $(NEEDS)
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD)
