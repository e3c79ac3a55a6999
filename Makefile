# make run       installs what is missing, builds, and runs Tarn with a local sign-in provider
# make test      installs what is missing, builds with warnings as errors, checks the browser
#                client's import layers (scripts/check-imports.mjs), and runs every test
# make sanitize  builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer
#                (build-asan/) and with ThreadSanitizer (build-tsan/) and runs them
# make fuzz      builds the fuzz targets with the sanitizers and runs each for FUZZ_SECONDS
#                (60 by default; FUZZ_JOBS of them at once, 2 by default)
# make package   builds the Debian package build/package/tarn_<version>_<arch>.deb
# make format    formats every C++ file with clang-format (.clang-format: Google, 100 columns);
#                make format-check fails when one is not formatted
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: run run-deps test build deps bench clean package sanitize asan asan-build tsan fuzz format \
  format-check

deps:
	@scripts/install-deps

# make run installs and builds only what running needs: the server, not the tests.
run-deps:
	@scripts/install-deps run

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DTARN_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: run-deps
	@cmake -S . -B $(BUILD) -G Ninja -DTARN_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tarn
	@scripts/run-local $(BUILD)/cmd/tarn/tarn

test: build format-check
	@node scripts/check-imports.mjs
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@scripts/run-node-tests $(BUILD)/cmd/tarn/tarn

package: build
	@cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/package >/dev/null && ls $(BUILD)/package/*.deb

# The sanitizer builds leave out the benchmarks. Every report stops the program that made it
# (a test, or a server a test started: tests/spawn.h passes these settings on) and fails the run.
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:print_summary=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# build-asan also holds the fuzz targets (its code is instrumented for libFuzzer as well).
asan-build: deps
	@cmake -S . -B build-asan -G Ninja -DTARN_WERROR=ON -DTARN_SANITIZE=address -DTARN_FUZZ=ON \
	  >/dev/null
	@cmake --build build-asan -j $(JOBS)

asan: asan-build
	@$(SAN_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DTARN_WERROR=ON -DTARN_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@$(SAN_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

sanitize: asan tsan

# Runs every fuzz target for FUZZ_SECONDS from its committed corpus; a crash fails the run and
# its input is left in build-asan/fuzz-out/.
fuzz: asan-build
	@$(SAN_ENV) FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run build-asan

CXX_FILES = git ls-files -z '*.cpp' '*.h' '*.cc' '*.hpp'

format: deps
	@$(CXX_FILES) | xargs -0 clang-format -i

format-check: deps
	@$(CXX_FILES) | xargs -0 clang-format --dry-run --Werror

bench: build
	@bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan
