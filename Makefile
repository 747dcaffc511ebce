# The whole set-up on a fresh Debian machine: `make demo` and `make test`.
# Each target installs the Debian packages it needs when they are missing (as root; otherwise it prints the
# apt-get command), configures and builds.

BUILD      ?= build
BUILD_SAN  ?= build-san
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

BUILD_PACKAGES = cmake g++ make pkg-config libsndfile1-dev nlohmann-json3-dev libcli11-dev libgtest-dev libgmock-dev
BENCH_PACKAGES = libbenchmark-dev

.PHONY: all deps bench-deps configure build demo test test-sanitize bench clean

all: build

deps:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES)

bench-deps:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES) $(BENCH_PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@$(BUILD)/host/vxhost demo -o demo.wav

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The test suite built and run under the address and undefined-behaviour sanitizers.
test-sanitize: deps
	@cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=address,undefined $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)
	@ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

bench: bench-deps
	@cmake -S . -B $(BUILD) -DVX_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@$(BUILD)/bench/vx_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true $(BENCH_ARGS)

clean:
	@rm -rf $(BUILD) $(BUILD_SAN) demo.wav
