# The whole set-up on a fresh Debian machine: `make demo` and `make test`.
# Each target installs the Debian packages it needs when they are missing (as root; otherwise it prints the
# apt-get command), configures and builds.

BUILD      ?= build
BUILD_SAN  ?= build-san
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
DESTDIR    ?=
# Quiet builds (CMake's own progress lines only) unless VERBOSE=1.
ifeq ($(VERBOSE),1)
BUILD_FLAGS = -- VERBOSE=1
else
BUILD_FLAGS = -- --no-print-directory
endif

BUILD_PACKAGES = cmake g++ make pkg-config libsndfile1-dev nlohmann-json3-dev libcli11-dev libgtest-dev libgmock-dev \
                 lv2-dev lilv-utils sordi libjack-jackd2-dev jackd2 jalv
BENCH_PACKAGES = libbenchmark-dev libstk-dev faust
FUZZ_PACKAGES  = clang libclang-rt-14-dev
BUILD_FUZZ    ?= build-fuzz
FUZZ_SECONDS  ?= 60
PYTHON        ?= /usr/bin/python3
PICTURE_PACKAGES = python3-numpy python3-scipy python3-matplotlib
PICTURES_DIR  ?= docs/img
MEASUREMENTS  ?= docs/measurements.md

.PHONY: all deps bench-deps configure build install uninstall demo tour test test-sanitize test-one-lane validate validate-tsan lv2 install-lv2 pictures bench performance-doc fuzz clean

all: build

deps:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES)

bench-deps:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES) $(BENCH_PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_FLAGS)

# The demo needs vxhost and the modules only.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vxhost vx_modules $(BUILD_FLAGS)
	@$(BUILD)/host/vxhost demo -o demo.wav
	@echo "listen: aplay demo.wav (or pw-play demo.wav, or play demo.wav from sox)"

# Everything a user and a module developer need, under PREFIX (default /usr/local), below DESTDIR when given:
# bin/vxhost, lib/vx-modules/, lib/lv2/vx-modules.lv2, the kit (include/vx-kit, lib/libvx-kit.a, lib/cmake/VxKit,
# lib/pkgconfig/vx-kit.pc), share/man/man1/vxhost.1, share/doc/vx-modules. $(BUILD)/install_manifest.txt lists it.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) > $(BUILD)/install.log || { cat $(BUILD)/install.log; exit 1; }
	@test -f $(BUILD)/install_manifest.txt && echo "installed $$(wc -l < $(BUILD)/install_manifest.txt) files under $(DESTDIR)$(PREFIX)"

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD) (no install_manifest.txt)"; exit 1; }
	@while IFS= read -r file; do rm -f "$$file"; done < $(BUILD)/install_manifest.txt
	@echo "removed $$(wc -l < $(BUILD)/install_manifest.txt) files"

# The live-play tests need a JACK server: a private one on the dummy driver runs beside the suite.
test: build
	@sh tools/with-jackd.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The test suite built and run under the address and undefined-behaviour sanitizers.
test-sanitize: deps
	@cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=address,undefined $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS) $(BUILD_FLAGS)
	@sh tools/with-jackd.sh ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# The oscillator's kernels in every lane type against one lane (OscLanes, part of `make test` too). Kept for callers
# of the one-lane build this replaced.
test-one-lane: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -R 'OscLanes'

# The validator battery under the thread sanitizer: 16 threads opening the first instances at one moment.
BUILD_TSAN ?= build-tsan
validate-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_SANITIZE=thread -DVX_BUILD_TESTS=OFF \
	  -DVX_BUILD_LV2=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target vxhost vx_modules $(BUILD_FLAGS)
	@$(BUILD_TSAN)/host/vxhost validate $$(cat $(BUILD_TSAN)/deliverables.txt) --level quick

# The validator battery on every deliverable the build lists (LEVEL=quick or full).
LEVEL ?= quick
validate: build
	@$(BUILD)/host/vxhost validate $$(cat $(BUILD)/deliverables.txt) --level $(LEVEL)

# The libFuzzer targets, built with clang under the address and undefined-behaviour sanitizers, each run for
# FUZZ_SECONDS; the patch fuzzer starts from the example patches, the MIDI file fuzzer from the example tune.
fuzz: deps
	@sh tools/ensure-packages.sh $(FUZZ_PACKAGES)
	@cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVX_BUILD_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_SANITIZE=address,undefined $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_patch fuzz_module fuzz_midi $(BUILD_FLAGS)
	@mkdir -p $(BUILD_FUZZ)/corpus-patch $(BUILD_FUZZ)/corpus-module $(BUILD_FUZZ)/corpus-midi
	@cp examples/*.json fuzz/seeds/*.json $(BUILD_FUZZ)/corpus-patch/
	@cp examples/*.mid $(BUILD_FUZZ)/corpus-midi/
	@for target in fuzz_patch fuzz_module fuzz_midi; do \
	  corpus=$(BUILD_FUZZ)/corpus-$${target#fuzz_}; \
	  echo "$$target: $(FUZZ_SECONDS) s"; \
	  $(BUILD_FUZZ)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/ $$corpus > $(BUILD_FUZZ)/$$target.log 2>&1 \
	    || { tail -n 40 $(BUILD_FUZZ)/$$target.log; exit 1; }; \
	  grep -E "^Done|number_of_executed_units" $(BUILD_FUZZ)/$$target.log; \
	done

# The LV2 bundle (build/lv2-bundles/vx-modules.lv2), and its installation into the first folder of $LV2_PATH,
# or ~/.lv2.
LV2_BUNDLE = $(BUILD)/lv2-bundles/vx-modules.lv2
lv2: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vx_lv2_bundle $(BUILD_FLAGS)
	@echo "built $(LV2_BUNDLE)"

install-lv2: lv2
	@target=$${LV2_PATH%%:*}; target=$${target:-$$HOME/.lv2}; \
	  mkdir -p "$$target" && rm -rf "$$target/vx-modules.lv2" && cp -r $(LV2_BUNDLE) "$$target/" && \
	  echo "installed $$target/vx-modules.lv2"

# The README's figures, from renders of the built modules (Debian's numpy, scipy and matplotlib); the analysis
# functions are tested first.
pictures: build
	@sh tools/ensure-packages.sh $(PICTURE_PACKAGES)
	@cd tools/pictures && $(PYTHON) -m unittest -q test_analysis
	@$(PYTHON) tools/pictures/make_pictures.py $(BUILD)/host/vxhost $(PICTURES_DIR) $(MEASUREMENTS)

# The demo tour: every patch of examples/tour rendered, with a spectrogram each (docs/tour.md shows them).
TOUR_DIR ?= $(BUILD)/tour
tour: demo
	@sh tools/ensure-packages.sh $(PICTURE_PACKAGES)
	@$(PYTHON) tools/pictures/tour.py $(BUILD)/host/vxhost examples/tour $(TOUR_DIR)
	@echo "rendered the tour into $(TOUR_DIR) (docs/tour.md describes it)"

bench: bench-deps
	@cmake -S . -B $(BUILD) -DVX_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_FLAGS)
	@$(BUILD)/bench/vx_bench --benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
	  $(BENCH_ARGS) \
	  | tee $(BUILD)/bench-output.txt

# docs/performance.md, regenerated from a fresh `make bench`.
performance-doc: bench
	@$(PYTHON) tools/performance_doc.py $(BUILD)/bench-output.txt > docs/performance.md
	@echo "wrote docs/performance.md"

clean:
	@rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_TSAN) $(BUILD_ONE_LANE) demo.wav
