BUILD ?= build
RELEASE_BUILD ?= build-release
ASAN_BUILD ?= build-asan
DEB_BUILD ?= build-deb
# Compiles use every core; tests run two at a time, since several of them time
# real servers and a loaded machine would only make them slower to judge.
JOBS ?= $(shell nproc)
TEST_JOBS ?= 2
FUZZ_SECONDS ?= 20

.PHONY: deps configure build build-release build-asan run test test-build test-release test-asan fuzz soak lint deb clean

# The Debian packages a target needs (scripts/install-deps PROFILE): a
# target's profile holds for its prerequisites too, so `make test` installs
# the test tools once, before the build that it starts with, and `make run`
# only what building and running need.
DEPS_PROFILE ?= run
test test-build test-release test-asan fuzz soak: DEPS_PROFILE = test
lint: DEPS_PROFILE = lint
deb: DEPS_PROFILE = deb

deps:
	scripts/install-deps $(DEPS_PROFILE)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# What packagers build: the same program and unit tests at -O3.
build-release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target siteward siteward_tests

# The same library, program and tests with AddressSanitizer and UBSan.
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DSITEWARD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Only the program: the tests are built by "make test". The example's cycle
# keeps a state file of its own: a dry run still records what it finds.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target siteward
	$(BUILD)/siteward --once --dry-run --config examples/urls.md --state $(BUILD)/example-state.json

# What CI runs: the tests, the unit tests of a Release build, each fuzz target
# briefly, then the tests again under the sanitizers.
test: test-build test-release fuzz test-asan

test-build: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The end-to-end tests already ran against the default build's program.
test-release: build-release
	ctest --test-dir $(RELEASE_BUILD) --output-on-failure -j $(TEST_JOBS) -E '^(e2e_.*|soak|man_page|alerting)$$'

# Fails on any sanitizer report, also from a process whose status a test ignores.
test-asan: build-asan
	scripts/ctest-sanitized $(ASAN_BUILD) $(TEST_JOBS)

fuzz: deps
	SITEWARD_FUZZ_BUILD_JOBS=$(JOBS) scripts/run-fuzzers $(FUZZ_SECONDS)

# The full soak run; CI runs a shorter one as the CTest test "soak".
soak: build
	scripts/soak --binary $(BUILD)/siteward

# clang-tidy needs only the compile commands of a configured build.
lint: configure
	SITEWARD_LINT_JOBS=$(JOBS) scripts/lint $(BUILD)

# siteward_<version>_<arch>.deb here: a Release build of the program with
# Debian's hardening flags (bind now and fortify besides the defaults).
deb: deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all && \
	  cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS) --target siteward
	scripts/make-deb $(DEB_BUILD)

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(ASAN_BUILD) $(DEB_BUILD) build-fuzz siteward_*.deb
