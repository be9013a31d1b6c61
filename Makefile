# make demo   runs a short session against the simulated reader
# make test   builds everything and runs every test (plain, sanitized, Wine)
# make tsan   builds the tests with ThreadSanitizer; make test runs the thread tests with it
# make bench  runs the benchmarks
# make docs   builds the API reference (C header and Python package) into build/docs/html
# make fuzz   builds the libFuzzer targets with clang and runs each for FUZZ_TIME seconds
# make install PREFIX=/usr/local [DESTDIR=...]   installs the built tree
# make package builds the Debian packages (build/packages) and the Windows zip (build-win32)

JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan
TSAN := build-tsan
# The tests that run calls side by side (and open and close handles while
# others run); the rest gain nothing from TSan.
TSAN_TESTS ?= Threads.*:HandleTable.*
FUZZ := build-fuzz
FUZZ_TIME ?= 60
PREFIX ?= /usr/local
WIN := build-win32

.PHONY: all deps build docs asan tsan demo test test-native test-asan test-tsan test-windows bench fuzz install package package-windows clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVKTL_SANITIZE=ON -DVKTL_BENCH=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

tsan: deps
	@cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKTL_TSAN=ON -DVKTL_BENCH=OFF >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target vktl_tests

# Only the two tools the demo runs.
demo: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vktl vktl-sim
	@scripts/demo.sh $(BUILD)

# The simulated reader must answer each wake-up within the protocol's 20 ms,
# which a thread on a fully loaded host can miss, and pcscd under umockdev
# now and then stops taking hotplug events for a while; a test that fails is
# run up to twice more, so only a failure seen three times fails the run.
CTEST := ctest --output-on-failure --repeat until-pass:3

test-native: build
	@cd $(BUILD) && $(CTEST) -j $(JOBS)

test-asan: asan
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) -j $(JOBS)

# A data race fails the run (halt_on_error), with both stacks printed.
test-tsan: tsan
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN)/vktl_tests --gtest_filter='$(TSAN_TESTS)' --gtest_brief=1

test-windows: deps
	@if [ -x scripts/test-windows.sh ]; then scripts/test-windows.sh; fi

test: test-native test-asan test-tsan test-windows

docs: build
	@cmake --build $(BUILD) --target docs
	@echo "API reference: $(BUILD)/docs/html/index.html"

bench: build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done

# Not part of test: each target runs for FUZZ_TIME seconds on its corpus in
# $(FUZZ); a finding stops it and leaves the crashing input there.
fuzz:
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKTL_FUZZ=ON -DVKTL_TESTS=OFF -DVKTL_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_replies fuzz_frame fuzz_telnet fuzz_replay
	@fuzz/seeds.py $(FUZZ)/corpus-replies
	@mkdir -p $(FUZZ)/corpus-frame $(FUZZ)/corpus-telnet $(FUZZ)/corpus-replay
	@cp fuzz/regressions/fuzz_replay/* $(FUZZ)/corpus-replay/
	@cd $(FUZZ) && ./fuzz_replies -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=./ corpus-replies
	@cd $(FUZZ) && ./fuzz_frame -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=./ corpus-frame
	@cd $(FUZZ) && ./fuzz_telnet -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=./ corpus-telnet
	@cd $(FUZZ) && ./fuzz_replay -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=./ corpus-replay

# The tree as built: nothing is compiled again for another prefix.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build package-windows
	@cd $(BUILD) && cpack -G DEB >/dev/null
	@python/build-deb.sh $(BUILD)/packages >/dev/null
	@ls -1 $(BUILD)/packages/*.deb
	@ls -1 $(WIN)/vktl32-*-win32.zip 2>/dev/null || true

package-windows: deps
	@if [ "$${VKTL_NO_WINDOWS:-0}" = 1 ]; then echo "package-windows: skipped (VKTL_NO_WINDOWS=1)"; else \
	  cmake -S . -B $(WIN) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-i686.cmake >/dev/null && \
	  cmake --build $(WIN) -j $(JOBS) --target vktl32_zip >/dev/null; fi

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ) build-win32
