# Build, run and test the editor service. Every build lives below the
# repository root: build/ (g++, release), build-asan/ (clang++, address and
# undefined-behaviour sanitizers), build-tsan/ (clang++, thread sanitizer),
# build-fuzz/ (clang++, libFuzzer targets).

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test test-unit test-asan test-tsan test-fuzz test-browser bench clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/editor

test: test-unit test-asan test-tsan test-fuzz test-browser

test-unit: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DEDITOR_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DEDITOR_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

test-fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DEDITOR_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

test-browser: build
	tests/browser/run.sh build

bench: build
	bench/run.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
