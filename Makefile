# The two commands: `make run` and `make test`. Both install what is missing, configure and build.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DZV_WERROR=ON
endif

RUN_DIR := build
TEST_DIR := build-test
BENCH_DIR := build-bench

.PHONY: deps ui-dist build build-test run test test-native test-ui bench bench-report fuzz clean

deps:
	@scripts/install-deps

# The client embeds ui/dist, so the interface is built before the native programs.
ui-dist: deps
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build -- --logLevel warn; fi

build: deps ui-dist
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RUN_DIR) -j $(JOBS)

# The test build carries AddressSanitizer and UndefinedBehaviorSanitizer.
build-test: deps ui-dist
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build
	@scripts/run-main $(RUN_DIR)

# Installs the release build under PREFIX (DESTDIR stages it elsewhere); `uninstall` removes what the last
# install placed; `package` builds the Debian package into $(RUN_DIR).
PREFIX ?= /usr/local
.PHONY: install uninstall package
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RUN_DIR) --prefix $(PREFIX)

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(RUN_DIR) --target uninstall

package: build
	cmake --build $(RUN_DIR) --target package

# The build above has just built ui/dist, so the interface's tests do not build it again.
test: build-test
	$(MAKE) --no-print-directory test-native
	$(MAKE) --no-print-directory test-ui UI_BUILT=1

# Most tests wait on sockets and child processes rather than compute, so three times as many run as there
# are processors (on two, this took the suite from 659 s to 581 s), but no more than eight: with sixteen
# at once on fifteen processors, tests that share the machine's ports, namespaces and displays failed
# now and then (two in each of two runs, a different two each time), with eight none did.
TEST_JOBS ?= $(shell j=$$(( $(JOBS) * 3 )); echo $$(( j < 8 ? j : 8 )))
test-native:
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

test-ui:
	@if [ -f ui/package.json ]; then cd ui && if [ "$(UI_BUILT)" = 1 ]; then npm run --silent test:built; else npm test; fi; fi

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF -DZV_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)

# Every bench of bench/benches.list against its peer, and one table of their figures (bench/report.py);
# BEFORE=path/to/an/older/vesmark-core measures that core in the same rounds as ours.
bench-report: bench
	bench/report.py $(if $(BEFORE),--before $(BEFORE)) $(BENCH_DIR)

# The libFuzzer targets under fuzz/, built with clang and run for FUZZ_SECONDS each, FUZZ_JOBS at a time.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
fuzz:
	@scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DZV_FUZZ=ON -DZV_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(RUN_DIR) $(TEST_DIR) $(BENCH_DIR) $(FUZZ_DIR)
