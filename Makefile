# The two set-up commands of the README, and the developer's shortcuts.
# Everything goes through the CMake presets in CMakePresets.json.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test deps build release debug asan tsan fuzz fuzz-run browser-test bench format clean

run: deps release
	./build/release/rozi run

# Release build and its tests, the sanitizer builds and theirs, the browser
# tests against the release binary, and a short run of every fuzz target.
test: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	$(MAKE) browser-test
	$(MAKE) fuzz-run

deps:
	@scripts/install-deps
	@scripts/install-browser-deps

build release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

debug asan tsan: deps
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

browser-test: release
	ROZI_BUILD_DIR=$(CURDIR)/build/release tests/browser/run.sh

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz-run:
	@if [ -x scripts/run-fuzz ]; then scripts/run-fuzz; else echo "no fuzz targets yet"; fi

bench: release
	@for b in build/release/bench/rozi_bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.hpp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
