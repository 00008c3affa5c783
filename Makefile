BUILD ?= build
JOBS ?= 2
FUZZ_SECONDS ?= 20

.PHONY: deps build run test clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/siteward --once --dry-run --config examples/urls.md

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
