# make demo   runs a short session against the simulated reader
# make test   builds everything and runs every test (plain, sanitized, Wine)
# make bench  runs the benchmarks

JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan

.PHONY: all deps build asan demo test test-native test-asan test-windows bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVKTL_SANITIZE=ON -DVKTL_BENCH=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

test-native: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-asan: asan
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

test-windows: deps
	@if [ -x scripts/test-windows.sh ]; then scripts/test-windows.sh; fi

test: test-native test-asan test-windows

bench: build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN) build-win32
