# Quillmere: `make run` opens the program, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps deps-build bench soak sanitize clean

deps-build:
	@scripts/install-deps --build-only

deps:
	@scripts/install-deps

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps-build build
	./$(BUILD)/quillmere

test: deps build
	@if [ -f tests/browser/package.json ]; then (cd tests/browser && npm install --no-audit --no-fund --silent); fi
	tests/support/with-servers tests/run-all $(BUILD)

bench: deps build
	@scripts/install-deps --bench
	tests/support/with-servers bench/run $(BUILD)

# The long tests: load for 5 minutes, and the 30 s network cut.
soak: deps build
	tests/support/with-servers tests/soak/run $(BUILD)

# The whole suite under ASan+UBSan and under TSan.
sanitize: deps
	$(MAKE) build BUILD=build-asan CMAKE_FLAGS="-DQUILLMERE_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"
	tests/support/with-servers tests/run-all build-asan --no-browser
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DQUILLMERE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"
	tests/support/with-servers tests/run-all build-tsan --no-browser

clean:
	rm -rf $(BUILD) build-asan build-tsan
