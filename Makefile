# make run   installs what is missing, builds, and runs Tarn with a local sign-in provider
# make test  installs what is missing, builds with warnings as errors, and runs every test
# make package  builds the Debian package build/package/tarn_<version>_<arch>.deb
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps bench clean package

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

bench: build
	@bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
