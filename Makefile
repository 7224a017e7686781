# Quillmere: `make run` opens the program, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test check build package deps deps-build bench soak sanitize clean

deps-build:
	@scripts/install-deps --build-only

deps:
	@scripts/install-deps

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps-build build
	./$(BUILD)/quillmere

# The Debian package, $(BUILD)/quillmere_<version>_amd64.deb.
package: deps-build build
	cmake --build $(BUILD) --target package

# The checks (build with warnings as errors, clang-format, clang-tidy, the
# clang thread-safety build, lintian on the package: scripts/check), then
# every test, then the fuzz smoke (each target 60 s, all at once); with
# CI=true also the whole suite under the sanitizers.
check: deps-build
	JOBS=$(JOBS) scripts/check $(BUILD)

test: deps check
	@if [ -f tests/browser/package.json ]; then (cd tests/browser && npm install --no-audit --no-fund --silent); fi
	tests/support/with-servers tests/run-all $(BUILD)
	fuzz/run
	@if [ "$${CI:-}" = "true" ]; then $(MAKE) sanitize; fi

bench: deps build
	@scripts/install-deps --bench
	tests/support/with-servers bench/run $(BUILD)

# The long tests: load for 5 minutes, and the 30 s network cut.
soak: deps build
	tests/support/with-servers tests/soak/run $(BUILD)

# The whole suite under ASan+UBSan and under TSan, built from the asan and
# tsan presets (CMakePresets.json). Third-party libraries
# only are suppressed (tests/lsan.supp, tests/tsan.supp). A small ASan
# quarantine keeps the memory-growth checks of uploads meaningful.
SAN_ASAN_OPTIONS = detect_leaks=1:quarantine_size_mb=16:abort_on_error=0
SAN_UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
SAN_LSAN_OPTIONS = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
SAN_TSAN_OPTIONS = suppressions=$(CURDIR)/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:print_suppressions=0
sanitize: deps
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS="$(SAN_ASAN_OPTIONS)" UBSAN_OPTIONS="$(SAN_UBSAN_OPTIONS)" LSAN_OPTIONS="$(SAN_LSAN_OPTIONS)" \
	  tests/support/with-servers tests/run-all build-asan --no-browser
	cmake --preset tsan
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="$(SAN_TSAN_OPTIONS)" \
	  tests/support/with-servers tests/run-all build-tsan --no-browser

clean:
	rm -rf $(BUILD) build-asan build-tsan build-tsa build-fuzz
