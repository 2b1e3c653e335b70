# Build, run and test the editor service. Every build lives below the
# repository root: build/ (g++, release), build-asan/ (clang++, address and
# undefined-behaviour sanitizers), build-tsan/ (clang++, thread sanitizer),
# build-fuzz/ (clang++, libFuzzer targets).
#
# `make build` and `make run` need only the compiler toolchain; the targets
# that test or measure install what they need themselves. Recipes print
# nothing on standard output but what the service writes there, so
# `make run > articles.html` holds only the articles.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CONFIGURE = cmake -G Ninja >&2

.PHONY: all build build-all build-asan build-tsan build-fuzz run test test-format test-unit test-asan \
        test-tsan test-fuzz test-browser bench clean

all: build

build:
	@tools/install-deps.sh build
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
	@cmake --build build -j $(JOBS) --target editor convert >&2

run: build
	@exec ./build/editor

test: test-format test-unit test-asan test-tsan test-fuzz test-browser

# Every tracked C++ source follows .clang-format.
test-format:
	@tools/install-deps.sh test
	tools/check-format.sh

# The release build with its tests, the wire-test service and the benchmarks.
build-all:
	@tools/install-deps.sh build test
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
	@cmake --build build -j $(JOBS)

test-unit: build-all
	cd build && ctest --output-on-failure -j $(JOBS)

# Sanitizer and fuzzing builds, each with clang++ in a directory of its own:
# build-asan/, build-tsan/, build-fuzz/.
asan_flags = -DCMAKE_BUILD_TYPE=Debug -DEDITOR_SANITIZE=ON
tsan_flags = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDITOR_TSAN=ON
fuzz_flags = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDITOR_FUZZ=ON

build-asan build-tsan build-fuzz: build-%:
	@tools/install-deps.sh build test
	@$(CONFIGURE) -S . -B build-$* -DCMAKE_CXX_COMPILER=clang++ $($*_flags)
	@cmake --build build-$* -j $(JOBS)

test-asan test-tsan: test-%: build-%
	cd build-$* && ctest --output-on-failure -j $(JOBS)

test-fuzz: build-fuzz
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

test-browser: build-all
	@tools/install-deps.sh browser
	tests/browser/run.sh build

bench:
	@tools/install-deps.sh bench
	@$(MAKE) --no-print-directory build-all
	bench/run.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
