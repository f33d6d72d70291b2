# The two front doors: `make run` and `make test`.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
# Line tables are debug information enough for these trees' backtraces and reports, and cost far less
# compile time than full debug information.
LINE_TABLES = -O2 -g1 -DNDEBUG
CMAKE_ARGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(LINE_TABLES)' \
              '-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(LINE_TABLES)'

.PHONY: all deps configure build build-app build-asan test test-unit test-asan run clean

all: build

deps:
	@scripts/setup-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The application and its stand-in tools only, for `make run`.
build-app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target application

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(CMAKE_ARGS) -DTESSARY_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

test-unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) --timeout 900

# Page logic in node; the real page in headless chromium against the backend through the loopback bridge.
.PHONY: test-web test-browser
test-web: deps
	@node --test tests/web/

test-browser: build
	@TESSARY_BUILD=$(BUILD) node --test --test-concurrency=1 tests/browser/

test: test-unit test-asan test-web test-browser
	@scripts/run-fuzzers $(BUILD_FUZZ)

run: build-app
	@scripts/run-app $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
