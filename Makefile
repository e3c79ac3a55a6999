# make run       installs what is missing, builds, and runs Tarn with a local sign-in provider
# make test      installs what is missing, builds with warnings as errors, and runs every test
# make sanitize  builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer
#                (build-asan/) and with ThreadSanitizer (build-tsan/) and runs them
# make fuzz      builds the fuzz targets with the sanitizers and runs each for FUZZ_SECONDS
# make package   builds the Debian package build/package/tarn_<version>_<arch>.deb
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: run test build deps bench clean package sanitize asan tsan fuzz

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DTARN_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-local $(BUILD)/cmd/tarn/tarn

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@scripts/run-node-tests $(BUILD)/cmd/tarn/tarn

package: build
	@cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/package >/dev/null && ls $(BUILD)/package/*.deb

# The sanitizer builds leave out the benchmarks. Every report stops the program that made it
# (a test, or a server a test started: tests/spawn.h passes these settings on) and fails the run.
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:print_summary=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

asan tsan: deps
	@cmake -S . -B build-$@ -G Ninja -DTARN_WERROR=ON \
	  -DTARN_SANITIZE=$(if $(filter asan,$@),address,thread) >/dev/null
	@cmake --build build-$@ -j $(JOBS)
	@$(SAN_ENV) ctest --test-dir build-$@ --output-on-failure -j $(JOBS)

sanitize: asan tsan

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/build.sh $(CURDIR)/build-fuzz run

bench: build
	@bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
