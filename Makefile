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

# `make demo` needs the compiler, CMake, libsndfile, the JSON and command-line libraries; the tests, the LV2 bundle
# and live play add GoogleTest, LV2, lilv, JACK and jalv.
DEMO_PACKAGES  = cmake g++ make pkg-config libsndfile1-dev nlohmann-json3-dev libcli11-dev
BUILD_PACKAGES = $(DEMO_PACKAGES) libgtest-dev libgmock-dev lv2-dev lilv-utils sordi libjack-jackd2-dev jackd2 jalv valgrind
BENCH_PACKAGES = libbenchmark-dev libstk-dev faust
FUZZ_PACKAGES  = clang libclang-rt-14-dev
BUILD_FUZZ    ?= build-fuzz
PYTHON        ?= /usr/bin/python3
PICTURE_PACKAGES = python3-numpy python3-scipy python3-matplotlib
PICTURES_DIR  ?= docs/img
MEASUREMENTS  ?= docs/measurements.md

# make web: the modules and the host's core as WebAssembly, and the page that plays them (Debian's emscripten).
BUILD_WEB    ?= build-web
WEB_PORT     ?= 8038
WEB_PACKAGES  = emscripten
# Debian's emscripten keeps its built system libraries in root's cache; others get one of their own.
WEB_CACHE     = $(if $(shell [ -w /usr/share/emscripten/cache ] && echo yes),,EM_CACHE=$${EM_CACHE:-$$HOME/.cache/vx-emscripten})
# The page's tests in headless Chromium, driven by puppeteer-core (from the npm registry, into the build folder).
WEB_TEST_PACKAGES = chromium nodejs $(if $(shell command -v npm),,npm)

.PHONY: web web-serve web-bench web-test-deps test-exact-rounding
.PHONY: all deps bench-deps configure build install uninstall demo tour test test-sanitize test-one-lane validate validate-tsan test-threads-tsan lv2 install-lv2 pictures voice-presets bench performance-doc fuzz fuzz-build fuzz-long clean

all: build

deps:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES)

bench-deps:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES) $(BENCH_PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DVX_BUILD_TESTS=ON $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_FLAGS)

# The demo needs vxhost and the modules only, so it installs the demo packages only and, in a fresh build
# folder, configures without the tests (`make test` turns them on).
demo:
	@sh tools/ensure-packages.sh $(DEMO_PACKAGES)
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVX_BUILD_TESTS=OFF) \
	  $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vxhost vx_modules $(BUILD_FLAGS)
	@$(BUILD)/host/vxhost demo -o demo.wav
	@echo "listen: aplay demo.wav (alsa-utils), pw-play demo.wav (pipewire-bin) or play demo.wav (sox)"

# Everything a user and a module developer need, under PREFIX (default /usr/local), below DESTDIR when given:
# bin/vxhost, lib/vx-modules/, lib/lv2/vx-modules.lv2, the kit (include/vx-kit, lib/libvx-kit.a, lib/cmake/VxKit,
# lib/pkgconfig/vx-kit.pc), share/man/man1/vxhost.1, share/doc/vx-modules. $(BUILD)/install-record.txt lists it.
install: build
	@DESTDIR="$(DESTDIR)" sh tools/install.sh install $(BUILD) $(PREFIX) $(BUILD)/install-record.txt

# Removes what `make install` put under DESTDIR (give the same DESTDIR), then the folders it made.
uninstall:
	@DESTDIR="$(DESTDIR)" sh tools/install.sh uninstall $(BUILD)/install-record.txt

# The live-play tests need a JACK server: a private one on the dummy driver runs beside the suite.
test: build
	@sh tools/with-jackd.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); status=$$?; sh tools/skip-reasons.sh $(BUILD); exit $$status

# The test suite built and run under the address and undefined-behaviour sanitizers.
test-sanitize: deps
	@cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=address,undefined $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS) $(BUILD_FLAGS)
	@sh tools/with-jackd.sh ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS); status=$$?; sh tools/skip-reasons.sh $(BUILD_SAN); exit $$status

# The oscillator's kernels in every lane type against one lane (OscLanes, part of `make test` too). Kept for callers
# of the one-lane build this replaced.
test-one-lane: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -R 'OscLanes'

# The oscillator's tests with its kernels rounding by hand (the WebAssembly build's kernels), on this machine. The
# OscLanes tests compare the plain lane types, which run only where the rounding mode is switched, so they stay out.
BUILD_EXACT ?= build-exact
test-exact-rounding: deps
	@cmake -S . -B $(BUILD_EXACT) -DVX_OSC_EXACT_ROUNDING=ON -DVX_BUILD_LV2=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_EXACT) -j $(JOBS) --target vx_tests $(BUILD_FLAGS)
	@ctest --test-dir $(BUILD_EXACT) --output-on-failure -j $(JOBS) -R 'Osc|Examples|Engine' -E 'OscLanes'

# The validator battery under the thread sanitizer: 16 threads opening the first instances at one moment.
BUILD_TSAN ?= build-tsan
validate-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_SANITIZE=thread -DVX_BUILD_TESTS=OFF \
	  -DVX_BUILD_LV2=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target vxhost vx_modules $(BUILD_FLAGS)
	@$(BUILD_TSAN)/host/vxhost validate $$(cat $(BUILD_TSAN)/deliverables.txt) --level quick

# The voices on several threads under the thread sanitizer: the identity tests (VoiceThreads), in process and
# through vxhost, and VX Voice's threads (their workers started by the host's worker beside the runs).
BUILD_TSAN_TESTS ?= build-tsan-tests
test-threads-tsan: deps
	@cmake -S . -B $(BUILD_TSAN_TESTS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_SANITIZE=thread -DVX_BUILD_TESTS=ON \
	  -DVX_BUILD_LV2=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_TSAN_TESTS) -j $(JOBS) --target vxhost vx_modules vx_tests vx_lv2_bundle $(BUILD_FLAGS)
	@$(BUILD_TSAN_TESTS)/tests/vx_tests \
	  --gtest_filter='VoiceThreads.*:Lv2.TheInstrumentPlaysTheSameSamplesOnAnyThreadCount:Lv2.TheInstrumentsThreads*'

# The validator battery on every deliverable the build lists (LEVEL=quick or full).
LEVEL ?= quick
validate: build
	@$(BUILD)/host/vxhost validate $$(cat $(BUILD)/deliverables.txt) --level $(LEVEL)

# The libFuzzer targets, built with clang under the address and undefined-behaviour sanitizers; the patch fuzzer
# starts from the example patches and fuzz/seeds, the MIDI file fuzzer from the example tune.
# `make fuzz` (CI) runs a fixed budget: each target FUZZ_RUNS inputs from seed FUZZ_SEED over a fresh copy of the
# committed corpus, with the address space unrandomised (setarch -R; the patch fuzzer then takes the same path
# every run) and no rereading of the corpus folder. A crash leaves its input in $(BUILD_FUZZ)/ to rerun.
# `make fuzz-long` fuzzes each target for FUZZ_SECONDS from a random seed (the log's "INFO: Seed:" line reruns it)
# and keeps what it finds in $(BUILD_FUZZ)/long-corpus-*.
FUZZ_TARGETS = fuzz_patch fuzz_module fuzz_midi
FUZZ_RUNS   ?= 300000
FUZZ_SEED   ?= 1
FUZZ_FIXED_ADDRESSES = $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)
# fuzz_run(corpus folder prefix, libFuzzer options[, command prefix]): the targets run side by side, each one
# process with its own corpus and log, so each takes the path it takes alone; every failure is shown.
define fuzz_run
	@pids=""; for target in $(FUZZ_TARGETS); do \
	  corpus=$(BUILD_FUZZ)/$(1)$${target#fuzz_}; mkdir -p $$corpus; \
	  case $$target in fuzz_patch) cp examples/*.json fuzz/seeds/*.json $$corpus/;; fuzz_midi) cp examples/*.mid $$corpus/;; esac; \
	  echo "$$target: $(2)"; \
	  $(3) $(BUILD_FUZZ)/fuzz/$$target $(2) -max_len=65536 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/ $$corpus > $(BUILD_FUZZ)/$$target.log 2>&1 & \
	  pids="$$pids $$!:$$target"; \
	done; \
	failed=0; for entry in $$pids; do \
	  target=$${entry#*:}; \
	  if wait $${entry%%:*}; then grep -E "^INFO: Seed|^Done" $(BUILD_FUZZ)/$$target.log; \
	  else echo "$$target failed:"; tail -n 40 $(BUILD_FUZZ)/$$target.log; failed=1; fi; \
	done; exit $$failed
endef

fuzz-build: deps
	@sh tools/ensure-packages.sh $(FUZZ_PACKAGES)
	@cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVX_BUILD_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_SANITIZE=address,undefined $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS) $(BUILD_FLAGS)

fuzz: fuzz-build
	@rm -rf $(BUILD_FUZZ)/corpus-*
	$(call fuzz_run,corpus-,-seed=$(FUZZ_SEED) -runs=$(FUZZ_RUNS) -reload=0,$(FUZZ_FIXED_ADDRESSES))

FUZZ_SECONDS ?= 600
fuzz-long: fuzz-build
	$(call fuzz_run,long-corpus-,-seed=0 -max_total_time=$(FUZZ_SECONDS))

# The LV2 bundle (build/lv2-bundles/vx-modules.lv2), and its installation into the first folder of $LV2_PATH,
# or ~/.lv2, unless a copy is on the LV2 search path already (tools/install-lv2.sh).
LV2_BUNDLE = $(BUILD)/lv2-bundles/vx-modules.lv2
lv2: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vx_lv2_bundle $(BUILD_FLAGS)
	@echo "built $(LV2_BUNDLE)"

install-lv2: lv2
	@sh tools/install-lv2.sh $(LV2_BUNDLE)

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

# VX Voice's patch (lv2/vx_voice.json) and its preset bank (examples/voice-presets), rewritten from the controls'
# defaults and each preset's "_controls"; the tests check they are up to date.
voice-presets: build
	@$(BUILD)/lv2/vx_voice_presets lv2/vx_voice.json examples/voice-presets
	@echo "wrote lv2/vx_voice.json and examples/voice-presets"

bench: bench-deps
	@cmake -S . -B $(BUILD) -DVX_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_FLAGS)
	@$(BUILD)/bench/vx_bench --benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
	  $(BENCH_ARGS) \
	  | tee $(BUILD)/bench-output.txt

# docs/performance.md, regenerated from a fresh `make bench`.
performance-doc: bench
	@$(PYTHON) tools/performance_doc.py $(BUILD)/bench-output.txt > docs/performance.md
	@echo "wrote docs/performance.md"

clean:
	@rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_TSAN) $(BUILD_ONE_LANE) demo.wav

web:
	@sh tools/ensure-packages.sh $(WEB_PACKAGES)
	@$(WEB_CACHE) emcmake cmake -S . -B $(BUILD_WEB) -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF -DVX_BUILD_LV2=OFF $(CMAKE_ARGS) >/dev/null
	@NODE_PATH=/usr/share/nodejs $(WEB_CACHE) cmake --build $(BUILD_WEB) -j $(JOBS) $(BUILD_FLAGS)
	@echo "the page is in $(BUILD_WEB)/site; make web-serve serves it"

# The engine's time per 128-frame quantum with eight voices of the voice patch held, under Node.
web-bench: web
	@node web/bench_load.js $(BUILD_WEB)/site

# AudioWorklet needs a secure context: localhost is one.
web-serve: web
	@echo "open http://localhost:$(WEB_PORT)/ (Ctrl-C stops)"
	@$(PYTHON) -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory $(BUILD_WEB)/site

# What the web tests of `make test` need: emscripten, Node, Chromium, and puppeteer-core in the test build's folder.
web-test-deps:
	@sh tools/ensure-packages.sh $(WEB_PACKAGES) $(WEB_TEST_PACKAGES)
	@mkdir -p $(BUILD)/web-build
	@[ -d $(BUILD)/web-build/node_modules/puppeteer-core ] || npm install --prefix $(BUILD)/web-build --no-save --no-audit --no-fund puppeteer-core
