# Front door: `make` builds, `make test` builds and runs every test,
# `make run` builds and starts vellomar on the default wiring. Each first
# installs what it needs when it is missing (tools/install-deps).
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# What `make install` puts under $(DESTDIR)$(PREFIX); the install test
# holds the build to this list.
INSTALLED = bin/vellomar share/man/man1/vellomar.1 share/bash-completion/completions/vellomar

.PHONY: all build test test-sanitize run bench install uninstall deb clean

all: build

build:
	@tools/install-deps build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@tools/install-deps test
	@cd $(BUILD) && ctest --output-on-failure

test-sanitize:
	@tools/install-deps build test
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELLOMAR_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

run: build
	@if [ -x $(BUILD)/vellomar ]; then $(BUILD)/vellomar $(ARGS); \
	else echo "vellomar: the terminal program is not built yet"; exit 1; fi

bench: build
	@bench/run

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	rm -f $(addprefix "$(DESTDIR)$(PREFIX)"/,$(INSTALLED))

# A Debian package of the build, in $(BUILD)/.
deb: build
	@tools/install-deps deb
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
