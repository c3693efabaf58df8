# The two set-up commands of the README, and the developer's shortcuts.
# Everything goes through the CMake presets in CMakePresets.json.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test deps build release debug asan tsan fuzz bench format clean

run: deps release
	./build/release/rozi run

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

deps:
	@scripts/install-deps

build release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

debug asan tsan: deps
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

bench: release
	@for b in build/release/bench/rozi_bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.hpp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
