# Thin front over CMake. `make run` and `make test` work on a fresh Debian machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps deps-run build run test bench fuzz install package clean

deps:
	scripts/install-deps

# What building and running the server needs, without the test and browser tools.
deps-run:
	scripts/install-deps --run

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone, built and started in the checkout; ARGS adds options, e.g.
# make run ARGS="-port 8080". A stop (Ctrl+C) is a normal end, not an error.
run: deps-run $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tileproxy
	@scripts/run-server $(BUILD_DIR)/tileproxy $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	scripts/install-deps --bench
	bench/run

# The fuzz targets, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer: each replays its corpus (fuzz/corpus/<target>/)
# and is then fuzzed for FUZZ_SECONDS by FUZZ_JOBS processes (fuzz/run).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)

$(FUZZ_DIR)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTILEPROXY_FUZZERS=ON -DTILEPROXY_SANITIZE=address,undefined -DTILEPROXY_BUILD_TESTS=OFF

fuzz:
	scripts/install-deps --fuzz
	$(MAKE) $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	fuzz/run -b $(FUZZ_DIR) -t $(FUZZ_SECONDS) -j $(FUZZ_JOBS)

# The programs (server, seeder and store tool) into $(PREFIX)/bin; DESTDIR stages the whole tree elsewhere.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component runtime

# The Debian package: $(BUILD_DIR)/tileproxy_<version>_<arch>.deb
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR)
