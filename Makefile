BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= 2
FUZZ_SECONDS ?= 20

.PHONY: deps build build-asan run test test-build test-asan fuzz soak lint clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# The same library, program and tests with AddressSanitizer and UBSan.
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DSITEWARD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	$(BUILD)/siteward --once --dry-run --config examples/urls.md

# What CI runs: the tests, each fuzz target briefly, then the tests again under the sanitizers.
test: test-build fuzz test-asan

test-build: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Fails on any sanitizer report, also from a process whose status a test ignores.
test-asan: build-asan
	scripts/ctest-sanitized $(ASAN_BUILD) $(JOBS)

fuzz: deps
	scripts/run-fuzzers $(FUZZ_SECONDS)

# The full soak run; CI runs a shorter one as the CTest test "soak".
soak: build
	scripts/soak --binary $(BUILD)/siteward

lint: build
	scripts/lint $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
