# Targets (each works on a fresh machine by itself; JOBS=N sets the parallel jobs):
#   demo                  the main job: CorvaneHost for ten seconds between simulated endpoints
#   demo-windows          the same with CorvaneHost.exe under Wine
#   test                  set-up, every build and every test, with a table of the stages' times
#   setup                 Debian packages and the CPython 3.13 environment in .venv
#   build                 the Linux tree (build/)
#   test-cpp              the Linux tree's ctest run, without the fuzz and Wine tests (quick)
#   test-py               the Python tests against the Linux tree's extension modules
#   san-build, test-san   the ASan and UBSan tree (build-san/) and its tests
#   tsan-build, test-tsan the ThreadSanitizer tree (build-tsan/) and its tests (label tsan)
#   fuzz-build, test-fuzz the clang fuzz tree (build-fuzz/) and its bounded fuzz runs
#   fuzz                  a longer fuzz campaign of every target (FUZZ_SECONDS, 600 s each)
#   fcast-build, test-fcast  the extension modules with trapping float conversions, and their
#                         Python tests
#   wheels                the extension modules' wheels in dist/ (Linux manylinux, Windows win_amd64)
#   test-wheels           the modules' suites against each wheel as installed by pip
#   test-repeat           the Wine and X11 tests N times (REPEAT_RUNS, REPEAT_BUSY, REPEAT_LABELS)
#   windows-deps          the Windows tree's dependencies, built once (build-windows/deps/)
#   windows               the Windows x86-64 tree with MinGW-w64 (build-windows/)
#   dist-windows          the Windows deliverables as they go into an install root
#   test-windows          the Windows tree's tests under Wine (test-windows-tree) and the Linux
#                         tree's tests of the Windows programs (test-windows-launcher)
#   bench                 the benchmarks (BENCH=PART for some, SOAK_SECONDS for the soak)
#   clean                 every tree but the Windows dependencies
# docs/testing.md, docs/benchmarks.md and docs/windows.md describe them.
JOBS   ?= $(shell nproc)
PY     := $(CURDIR)/.venv/bin/python
# The Linux trees' debug information is line tables alone (-g1): the sanitizers' reports and
# a debugger's backtraces keep their files and lines, and the compiler spends a quarter less.
DEBUG_INFO := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
              -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
CMAKE_COMMON := -G Ninja -DCORVANE_PYTHON_EXECUTABLE=$(PY) $(DEBUG_INFO)
# Every step of a stage runs through the stage timer: `$(STAGE) NAME COMMAND ...`. Under
# `make test` it records each step's wall time, and the table of stages is printed at the
# end (up to the failing stage, on failure).
STAGE  := bash $(CURDIR)/tools/stage.sh
STAGE_LOG := $(CURDIR)/build/stage-times.tsv
# The tests' repeats of runs that the machine's load ended (testsupport/load_repeat.h), one
# line each, counted by cause at the end of the stage table.
REPEAT_LOG := $(CURDIR)/build/load-repeats.tsv
# The tests that skipped, one "test<TAB>reason" line each, listed at the end of the stage table.
SKIP_LOG := $(CURDIR)/build/skips.tsv
# The Python tests in parallel workers (pytest-xdist), one per job.
PYTEST := $(PY) -m pytest -q -n $(JOBS)

.PHONY: setup build test test-stages test-cpp san-build test-san tsan-build test-tsan fuzz-build test-fuzz fuzz test-py \
        fcast-build test-fcast wheels test-wheels windows-deps windows dist-windows test-windows test-windows-tree test-windows-launcher test-repeat demo demo-windows bench clean

setup:
	@$(STAGE) setup bash tools/setup.sh

build: setup
	$(STAGE) build cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TEST_PCH=ON >/dev/null
	$(STAGE) build cmake --build build -j $(JOBS)

# Each test target depends on the build it tests (each sanitizer tree's build is a
# step of its own), so `make -j test` never runs a test before its build is done.
# `make test` runs the stages in two lanes, one build at a time and one tree's tests at a
# time (TEST_LANES below): each tree's tests beside the next tree's build, which takes the
# processor time that the tests leave idle. Each stage's output is printed when it ends.
test:
	@CORVANE_STAGE_LOG=$(STAGE_LOG) CORVANE_REPEAT_LOG=$(REPEAT_LOG) CORVANE_SKIP_LOG=$(SKIP_LOG) $(STAGE) --reset
	@CORVANE_STAGE_LOG=$(STAGE_LOG) CORVANE_REPEAT_LOG=$(REPEAT_LOG) CORVANE_SKIP_LOG=$(SKIP_LOG) $(MAKE) --no-print-directory \
	  -j2 --output-sync=target TEST_LANES=1 test-stages; status=$$?; \
	  CORVANE_STAGE_LOG=$(STAGE_LOG) CORVANE_REPEAT_LOG=$(REPEAT_LOG) CORVANE_SKIP_LOG=$(SKIP_LOG) $(STAGE) --table; exit $$status

test-stages: build test-cpp test-san test-tsan test-fuzz test-py test-fcast test-wheels test-windows

# The lanes' order (order-only prerequisites, under `make test` alone): the builds one after
# another, and the test stages one after another. The test lane starts with the Windows
# tree's dependencies, beside the first build: most of their time is one process at a time
# (a configure script, pip under Wine), which leaves the processors to the build.
ifdef TEST_LANES
test-cpp: | windows-deps
san-build: | build
tsan-build: | san-build
fuzz-build: | tsan-build
fcast-build: | fuzz-build
wheels: | fcast-build
windows: | wheels
test-san: | test-cpp
test-tsan: | test-san
test-fuzz: | test-tsan
test-py: | test-fuzz
test-fcast: | test-py
test-wheels: | test-fcast
test-windows-tree: | test-wheels
# The Wine lanes one after the other: the host's real-time runs in the Windows tree run
# alone, without the launcher's and the product's Wine programs beside them.
test-windows-launcher: | test-windows-tree
endif

test-cpp: build
	$(STAGE) test-cpp ctest --test-dir build --output-on-failure -j $(JOBS) -LE 'fuzz|wine' --no-tests=error

san-build: setup
	$(STAGE) san-build cmake -S . -B build-san $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	      -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1 -DCORVANE_TEST_PCH=ON >/dev/null
	$(STAGE) san-build cmake --build build-san -j $(JOBS)

# A leak exits with 23, so a child process that leaks is told from one that fails with 1.
test-san: san-build
	$(STAGE) test-san env ASAN_OPTIONS=detect_leaks=1:exitcode=23 UBSAN_OPTIONS=print_stacktrace=1 \
	      ctest --test-dir build-san --output-on-failure -j $(JOBS) -LE nosan --no-tests=error

tsan-build: setup
	$(STAGE) tsan-build cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON \
	      -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1 -DCORVANE_TEST_PCH=ON >/dev/null
	$(STAGE) tsan-build cmake --build build-tsan -j $(JOBS) --target tsan_all

test-tsan: tsan-build
	$(STAGE) test-tsan env TSAN_OPTIONS=halt_on_error=1 \
	      ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L tsan --no-tests=error

fuzz-build: setup
	$(STAGE) fuzz-build env CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	      -DCORVANE_FUZZ=ON -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1 >/dev/null
	$(STAGE) fuzz-build cmake --build build-fuzz -j $(JOBS) --target fuzz_all

test-fuzz: fuzz-build
	$(STAGE) test-fuzz ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -L fuzz --no-tests=error

# A longer fuzz campaign: every fuzz target for FUZZ_SECONDS (600 by default), three at a
# time, each from the corpus it kept from the last campaign; a table of executions,
# coverage and corpus size per target.
FUZZ_SECONDS ?= 600
fuzz: fuzz-build build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tools/fuzz_campaign.sh

test-py: build
	$(STAGE) test-py $(PYTEST) src host/tools/tests tools/tests

# The extension modules alone, built with float-to-integer conversion checks
# that trap, and the Python tests run against them.
fcast-build: setup
	$(STAGE) fcast-build cmake -S . -B build-fcast $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCORVANE_FLOAT_CAST_CHECKS=ON -DCORVANE_BENCH=OFF >/dev/null
	$(STAGE) fcast-build cmake --build build-fcast -j $(JOBS) --target corvane_python

# The type checks read the same stubs and signatures as in test-py, so they are not run again;
# the Python fuzz targets get a shorter bounded run here (their found cases still replay).
test-fcast: fcast-build
	$(STAGE) test-fcast env CORVANE_BUILD_DIR=build-fcast CORVANE_FUZZ_TEST_SECONDS=5 \
	      $(PYTEST) src host/tools/tests -k "not stubtest and not typed_client"

# The extension modules as wheels in dist/ (pyproject.toml, tools/wheels.sh): the Linux one
# repaired and checked by auditwheel, the Windows one cross-built with MinGW-w64 against the
# Windows interpreter, its modules' DLL imports checked.
wheels: setup windows-deps
	$(STAGE) wheels bash tools/wheels.sh dist $(WINDOWS_DEPS)/cpython $(JOBS)

# The modules' suites against the installed wheels (tools/wheel_test.py): in a fresh virtual
# environment, and in a copy of the Windows interpreter under Wine that its pip installs into.
test-wheels: wheels
	$(STAGE) test-wheels $(PY) tools/wheel_test.py linux dist/corvane_modules-*-manylinux_*_x86_64.whl \
	      --work build/wheel-test --jobs $(JOBS)
	$(STAGE) test-wheels $(PY) tools/wheel_test.py windows dist/corvane_modules-*-win_amd64.whl \
	      --work build-windows/wheel-test --python-tree $(WINDOWS_DEPS)/cpython

# The tests of some groups run again and again, to find the ones that fail now and then:
# REPEAT_RUNS runs of the ctest tests whose labels match REPEAT_LABELS (a ctest label
# expression; the Wine and X11 tests by default), in the Linux tree and the Windows tree,
# beside REPEAT_BUSY busy loops; then a table of each test's passes, failures and skips.
# It runs what is built (make build, and make dist-windows for the Wine tests); failed
# runs' output stays in build/test-repeat.
REPEAT_RUNS   ?= 5
REPEAT_BUSY   ?= 0
REPEAT_LABELS ?= wine|x11
test-repeat:
	$(PY) tools/test_repeat.py --runs $(REPEAT_RUNS) --busy $(REPEAT_BUSY) --labels '$(REPEAT_LABELS)' \
	      --jobs $(JOBS) --out build/test-repeat build build-windows

# Windows x86-64 with MinGW-w64, tested under Wine: optimised as the Linux tree (-O2), without
# debug information. GoogleTest and FFmpeg's DLLs are built once into build-windows/deps.
WINDOWS_DEPS := $(CURDIR)/build-windows/deps
windows-deps: setup
	$(STAGE) windows-deps bash tools/windows-deps.sh $(WINDOWS_DEPS) tools/mingw-w64.cmake $(PY)
	$(STAGE) windows-deps bash tools/windows-vst-host.sh $(WINDOWS_DEPS) $(PY)

windows: windows-deps
	$(STAGE) windows cmake -S . -B build-windows $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=tools/mingw-w64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	      -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCORVANE_TEST_PCH=ON \
	      -DGTest_DIR=$(WINDOWS_DEPS)/googletest/lib/cmake/GTest \
	      -DCORVANE_FFMPEG_DLL_DIR=$(WINDOWS_DEPS)/ffmpeg/bin \
	      -DCORVANE_WINDOWS_PYTHON=$(WINDOWS_DEPS)/cpython \
	      -DCORVANE_LINUX_BUILD_DIR=$(CURDIR)/build >/dev/null
	$(STAGE) windows cmake --build build-windows -j $(JOBS)

# The Windows deliverables laid out as they go into an install root, in build-windows/dist.
dist-windows: windows
	$(STAGE) dist-windows bash tools/dist-windows.sh build-windows build-windows/dist

# The Windows tree's tests under Wine (the cross-build check compares with the Linux tree's
# graph library), and the Linux tree's tests of Windows programs (label wine: Sorvel.exe
# on Xvfb, and the whole product started from build-windows/dist, each in a Wine prefix of
# its own), which can run beside them.
test-windows: test-windows-tree test-windows-launcher

test-windows-tree: windows build
	$(STAGE) test-windows ctest --test-dir build-windows --output-on-failure -j $(JOBS) --no-tests=error

test-windows-launcher: windows build dist-windows
	$(STAGE) test-windows-launcher ctest --test-dir build --output-on-failure -j $(JOBS) -L wine --no-tests=error

demo: build
	bash tools/demo.sh

# The Linux tree makes the demo's listener-space kernels; the Windows tree runs it.
demo-windows: build windows
	bash tools/demo.sh --wine

# BENCH: the parts to run (`make bench BENCH=engine`, or several: BENCH="sim host-latency"),
# all of them by default; tools/bench.sh lists them. SOAK_SECONDS: the length of each run of
# the host's real-time soak benchmark. The engine part runs the engine's frame benchmark in
# both trees, the Windows one under Wine; the learner and listener-space parts run the
# extension modules' benchmarks on the Windows build under Wine as well.
BENCH ?= all
SOAK_SECONDS ?= 30
bench: build windows
	cmake --build build -j $(JOBS) --target bench_all
	OPENBLAS_NUM_THREADS=1 BENCH="$(BENCH)" SOAK_SECONDS=$(SOAK_SECONDS) bash tools/bench.sh

# The Windows tree's dependencies (build-windows/deps) are kept.
clean:
	rm -rf build build-san build-tsan build-fuzz build-fcast
	if [ -d build-windows ]; then find build-windows -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +; fi
