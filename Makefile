# Thin wrapper: the real work is in CMake and scripts/.
.PHONY: deps build test run demo bench clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORIN_WERROR=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	bash scripts/run-tests

run: build
	bash scripts/run-app

demo: build
	bash scripts/demo

bench: build
	bash scripts/bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
