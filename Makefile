# The two set-up commands of the README, and the developer's shortcuts.
# Everything goes through the CMake presets in CMakePresets.json.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test deps test-deps programs build release debug asan tsan fuzz fuzz-run browser-test bench bench-laps bench-compare \
	format format-check clean install package-deps package unit-verify package-test arm64 package-arm64 arm64-smoke \
	box-test box-test-short box-pkg box-image-background box-test-arm64 box-test-arm64-short crash-record crash-replay crash-replay-short

# The service alone: rozi, rozi-sim and rozi-cap in a release build of their
# own without tests and benchmarks, so only the build's packages are needed.
# Its own directory: -DROZI_TESTS=OFF in build/release's cache would outlive
# the preset and leave `make test` with no tests to run.
RUN_BUILD := build/run

run: programs
	./$(RUN_BUILD)/rozi run

programs: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROZI_TESTS=OFF -DROZI_BENCH=OFF >/dev/null
	cmake --build $(RUN_BUILD) -j $(JOBS) --target rozi rozi-sim rozi-cap

# Release build and its tests, the sanitizer builds and theirs, the browser
# tests against the release binary, and a short run of every fuzz target.
# First, in seconds, that the system packages of every target install
# together (scripts/check-deps-coexist).
test: test-deps
	@scripts/check-deps-coexist
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	$(MAKE) box-image-background
	$(MAKE) browser-test
	$(MAKE) fuzz-run FUZZ_SECONDS=10
	$(MAKE) box-test-short
	$(MAKE) crash-replay-short
	$(MAKE) box-test-arm64-short

# What building and running the service needs.
deps:
	@scripts/install-deps

# The tests' tools too: GoogleTest, Google Benchmark, clang, strace; Chromium
# and Node.js for the browser tests.
test-deps:
	@scripts/install-deps --test
	@scripts/install-browser-deps

# The presets build the tests (and release the benchmarks) too.
build release: test-deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

debug asan tsan: test-deps
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

browser-test: release
	ROZI_BUILD_DIR=$(CURDIR)/build/release tests/browser/run.sh

fuzz: test-deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (10 in `test`); FUZZ_TARGETS picks some.
fuzz-run: FUZZ_SECONDS ?= 60
fuzz-run:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzz $(FUZZ_TARGETS)

bench: release
	@for b in build/release/bench/rozi_bench_*; do [ -x "$$b" ] && "$$b"; done

# The laps page's two benchmarks (bench/README.md), about 12 minutes; not in `bench`.
bench-laps: release
	cd tests/browser && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; }
	ROZI_BUILD_DIR=$(CURDIR)/build/release node bench/laps_page_render.mjs
	ROZI_BUILD_DIR=$(CURDIR)/build/release node bench/laps_streams.mjs

# Three hot paths against plain programs doing the same job, one table of
# ratios and goals (bench/README.md, bench/compare.sh), about 3.5 minutes;
# not in `bench`. valgrind counts the instructions. ROUNDS, CLIENTS,
# STATE_ROUNDS and the rest pass through the environment.
bench-compare: release
	@scripts/install-deps --bench
	cmake --build --preset release -j $(JOBS) --target rozi rozi-sim rozi_state_floor rozi_fanout rozi_fanout_floor \
		rozi_instructions rozi_bare_capture
	bench/compare.sh build/release

# Installation and packaging; README "Install as a service". None of these is
# part of `test`: they install system packages (scripts/install-package-deps),
# and package-test installs and purges the package, with its user, as root.
PREFIX ?= /usr/local
PKG_BUILD := build/pkg-release
PKG_VERSION = $(shell sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(1)/CMakeCache.txt)

# rozi, rozi-sim, rozi-cap to $(PREFIX)/bin, the unit to
# $(PREFIX)/lib/systemd/system; DESTDIR is honoured.
install: programs
	cmake --install $(RUN_BUILD) --prefix $(PREFIX)

# The build's packages without the browser tests' (Chromium, npm): the box
# itself may build its package.
package-deps:
	@scripts/install-deps
	@scripts/install-package-deps

# build/pkg-release/rozi_VERSION_ARCH.deb: a release build without the tests.
package: package-deps
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROZI_WERROR=ON -DROZI_TESTS=OFF >/dev/null
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB

# systemd-analyze verify (and an offline security rating) of the installed unit.
unit-verify: package
	tests/packaging/verify-unit.sh $(PKG_BUILD)

# Installs the package with dpkg, runs the unit's command as its user, purges it.
package-test: unit-verify
	tests/packaging/package-test.sh $(PKG_BUILD)/rozi_$(call PKG_VERSION,$(PKG_BUILD))_$(shell dpkg --print-architecture).deb

# The package on a Debian 12 guest under qemu (software emulation): boot,
# kill -9, stop, reboot, upgrade, purge, power cuts, a stalled SD card and a
# long play; tests/box/run.sh. BOX_RUN=short is the part `make test` runs.
# Needs root; skips, saying why, where Debian's archive or qemu is missing.
BOX_RUN ?= full
box-test: package
	tests/box/run.sh $(BOX_RUN) $(PKG_BUILD)/rozi_$(call PKG_VERSION,$(PKG_BUILD))_$(shell dpkg --print-architecture).deb \
		$(PKG_BUILD)/rozi-sim

# The short run in `make test`, last and alone: the package is made from the
# release build the suites have just tested (the same code and flags as
# `make package`; tests and benchmarks are not installed), saving a third build.
BOX_PKG := build/release-pkg
BOX_DEB = $(BOX_PKG)/rozi_$(call PKG_VERSION,build/release)_$(shell dpkg --print-architecture).deb
box-pkg:
	@scripts/install-package-deps
	cmake --build --preset release -j $(JOBS)
	cd build/release && cpack -G DEB -B $(CURDIR)/$(BOX_PKG) >/dev/null

box-test-short: box-pkg
	tests/box/run.sh short $(BOX_DEB) build/release/rozi-sim

# Every crash state of the spool disk (tests/crash): the box's guest plays
# with every write to its card logged (recorded once, then kept while its
# recipe holds: tests/crash/record.sh), and on the host each flush point and
# seeded reorderings of the writes in flight between two flushes are checked
# without booting (e2fsck, debugfs, the service's own recovery):
# build/crash/summary.txt. crash-replay checks every state; the short run in
# `make test` 300 of them, spread over the run. Skips, saying why, where the
# guest cannot run.
CRASH_REC := build/crash/rec
CRASH_SEED ?= 20270103
crash-record: box-pkg
	tests/crash/record.sh $(CRASH_REC) $(BOX_DEB) build/release/rozi-sim

crash-replay: CRASH_STATES ?= 0
crash-replay-short: CRASH_STATES = 300
crash-replay crash-replay-short: crash-record
	@if [ -f $(CRASH_REC)/meta.env ]; then \
		tests/crash/run.sh $(CRASH_REC) build/crash -seed $(CRASH_SEED) -max-states $(CRASH_STATES) -jobs $(JOBS); \
	else echo "crash replay skipped: no recording (see above)"; fi

# The short run's guest image, built while `make test` runs the browser and
# fuzz steps: three minutes, mostly spent waiting on Debian's archive. The box
# run waits for it (tests/box/run.sh takes a lock) and judges it: a failure
# here only leaves the run to build the image itself. The log stays in
# build/box/image-background.log.
box-image-background: box-pkg
	@mkdir -p build/box
	@echo "the box test's guest image is being built in the background (build/box/image-background.log)"
	@nohup tests/box/run.sh image $(BOX_DEB) >build/box/image-background.log 2>&1 </dev/null &

# The linux/arm64 cross-build in build/arm64 (no tests, no benchmarks), against
# Debian 12's arm64 libraries unpacked into build/arm64-sysroot: nothing of
# arm64 is installed on the machine, so the host's packages stay as they are.
# The sysroot is kept until scripts/arm64-sysroot or its package list changes;
# a build directory configured before the sysroot was made is configured
# afresh, since its cache holds the paths of the libraries it found then.
ARM64_SYSROOT := build/arm64-sysroot
arm64:
	@scripts/install-deps
	@scripts/install-package-deps --arm64
	scripts/arm64-sysroot $(ARM64_SYSROOT)
	cmake --preset arm64 $$([ build/arm64/CMakeCache.txt -nt $(ARM64_SYSROOT)/recipe.sha256 ] || echo --fresh) >/dev/null
	cmake --build --preset arm64 -j $(JOBS)

# build/arm64/rozi_VERSION_arm64.deb, for the Arm box itself, and its check:
# arm64, the Depends of a Debian 12 arm64 box, installable there.
package-arm64: arm64
	cd build/arm64 && cpack -G DEB
	tests/packaging/check-deb.sh build/arm64/rozi_$(call PKG_VERSION,build/arm64)_arm64.deb arm64 $(ARM64_SYSROOT)/apt

# The arm64 build under qemu-user on the sysroot's libraries, fed by the
# host's rozi-sim.
arm64-smoke: arm64 programs
	scripts/arm64-smoke build/arm64 $(RUN_BUILD)/rozi-sim $(ARM64_SYSROOT)

# The box test on a Debian 12 arm64 guest (qemu-system-aarch64, a Cortex-A72
# under software emulation; its image in build/box/image-arm64): the package
# of package-arm64 installed with apt, the host's rozi-sim playing to it,
# every scenario of tests/box/run.sh's short run, and the service's CPU use at
# the game's rate. About 6 minutes, and 2 more to build the image the first
# time; 10 minutes on 2 cores from a fresh clone, the cross-build included.
# BOX_ARM64_RUN=full for the long run.
BOX_ARM64_RUN ?= short
box-test-arm64: package-arm64 programs
	tests/box/run.sh $(BOX_ARM64_RUN) build/arm64/rozi_$(call PKG_VERSION,build/arm64)_arm64.deb $(RUN_BUILD)/rozi-sim

# Its short run in `make test`, last: the host's rozi-sim is the release
# build's the suites have just tested, saving a build of its own.
box-test-arm64-short: package-arm64
	tests/box/run.sh short build/arm64/rozi_$(call PKG_VERSION,build/arm64)_arm64.deb build/release/rozi-sim

FORMAT_FILES = git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
	'tools/*.cpp' 'tools/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp'

format:
	$(FORMAT_FILES) | xargs clang-format -i

# Fails, naming the files, when any source is not as clang-format writes it.
format-check:
	@command -v clang-format >/dev/null || scripts/install-deps --test
	@$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
