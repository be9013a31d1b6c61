# make demo   runs a short session against the simulated reader
# make test   builds everything and runs every test (plain, sanitized, Wine)
# make bench  runs the benchmarks
# make fuzz   builds the libFuzzer targets with clang and runs each for FUZZ_TIME seconds

JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan
FUZZ := build-fuzz
FUZZ_TIME ?= 60

.PHONY: all deps build asan demo test test-native test-asan test-windows bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVKTL_SANITIZE=ON -DVKTL_BENCH=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

# Only the two tools the demo runs.
demo: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vktl vktl-sim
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

# Not part of test: each target runs for FUZZ_TIME seconds on its corpus in
# $(FUZZ); a finding stops it and leaves the crashing input there.
fuzz:
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKTL_FUZZ=ON -DVKTL_TESTS=OFF -DVKTL_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_replies fuzz_frame
	@fuzz/seeds.py $(FUZZ)/corpus-replies
	@mkdir -p $(FUZZ)/corpus-frame
	@cd $(FUZZ) && ./fuzz_replies -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=./ corpus-replies
	@cd $(FUZZ) && ./fuzz_frame -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=./ corpus-frame

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) build-win32
