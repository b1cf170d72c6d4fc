# Entry points: `make test` (set-up, build, every test), `make windows` (the Windows
# build), `make demo` (the main job), `make demo-windows` (the same with CorvaneHost.exe
# under Wine), `make bench` (benchmarks). Each works on a fresh machine by itself.
JOBS   ?= $(shell nproc)
PY     := $(CURDIR)/.venv/bin/python
CMAKE_COMMON := -G Ninja -DCORVANE_PYTHON_EXECUTABLE=$(PY)

.PHONY: setup build test test-cpp san-build test-san tsan-build test-tsan fuzz-build test-fuzz test-py \
        fcast-build test-fcast windows dist-windows test-windows demo demo-windows bench clean

setup:
	@bash tools/setup.sh

build: setup
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

# Each test target depends on the build it tests (each sanitizer tree's build is a
# step of its own), so `make -j test` never runs a test before its build is done.
test: build test-cpp test-san test-tsan test-fuzz test-py test-fcast test-windows

test-cpp: build
	cd build && ctest --output-on-failure -j $(JOBS) -LE 'fuzz|wine' --no-tests=error

san-build: setup
	cmake -S . -B build-san $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	      -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1 >/dev/null
	cmake --build build-san -j $(JOBS)

# A leak exits with 23, so a child process that leaks is told from one that fails with 1.
test-san: san-build
	cd build-san && ASAN_OPTIONS=detect_leaks=1:exitcode=23 UBSAN_OPTIONS=print_stacktrace=1 \
	      ctest --output-on-failure -j $(JOBS) -LE nosan --no-tests=error

tsan-build: setup
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON \
	      -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1 >/dev/null
	cmake --build build-tsan -j $(JOBS) --target tsan_all

test-tsan: tsan-build
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan --no-tests=error

fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_FUZZ=ON \
	      -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1 >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

test-fuzz: fuzz-build
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz --no-tests=error

test-py: build
	$(PY) -m pytest -q src host/tools/tests

# The extension modules alone, built with float-to-integer conversion checks
# that trap, and the Python tests run against them.
fcast-build: setup
	cmake -S . -B build-fcast $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FLOAT_CAST_CHECKS=ON \
	      -DCORVANE_BENCH=OFF >/dev/null
	cmake --build build-fcast -j $(JOBS) --target corvane_python

test-fcast: fcast-build
	CORVANE_BUILD_DIR=build-fcast $(PY) -m pytest -q src host/tools/tests

# Windows x86-64 with MinGW-w64, tested under Wine: optimised as the Linux tree (-O2), without
# debug information. GoogleTest and FFmpeg's DLLs are built once into build-windows/deps.
WINDOWS_DEPS := $(CURDIR)/build-windows/deps
windows: setup
	bash tools/windows-deps.sh $(WINDOWS_DEPS) tools/mingw-w64.cmake $(PY)
	cmake -S . -B build-windows $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=tools/mingw-w64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	      -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCORVANE_PYTHON=OFF -DCORVANE_BENCH=OFF \
	      -DGTest_DIR=$(WINDOWS_DEPS)/googletest/lib/cmake/GTest \
	      -DCORVANE_FFMPEG_DLL_DIR=$(WINDOWS_DEPS)/ffmpeg/bin \
	      -DCORVANE_WINDOWS_PYTHON=$(WINDOWS_DEPS)/cpython \
	      -DCORVANE_LINUX_BUILD_DIR=$(CURDIR)/build >/dev/null
	cmake --build build-windows -j $(JOBS)

# The Windows deliverables laid out as they go into an install root, in build-windows/dist.
dist-windows: windows
	bash tools/dist-windows.sh build-windows build-windows/dist

# The cross-build check compares with the Linux tree's graph library; then the Linux tree's
# tests of Windows programs (label wine: Sorvel.exe on Xvfb, and the whole product started
# from build-windows/dist).
test-windows: windows build dist-windows
	cd build-windows && ctest --output-on-failure -j $(JOBS) --no-tests=error
	cd build && ctest --output-on-failure -j $(JOBS) -L wine --no-tests=error

demo: build
	bash tools/demo.sh

# The Linux tree makes the demo's listener-space kernels; the Windows tree runs it.
demo-windows: build windows
	bash tools/demo-windows.sh

# SOAK_SECONDS: the length of each run of the host's real-time soak benchmark.
SOAK_SECONDS ?= 30
bench: build
	cmake --build build -j $(JOBS) --target bench_all
	OPENBLAS_NUM_THREADS=1 SOAK_SECONDS=$(SOAK_SECONDS) bash tools/bench.sh

# The Windows tree's dependencies (build-windows/deps) are kept.
clean:
	rm -rf build build-san build-tsan build-fuzz build-fcast
	if [ -d build-windows ]; then find build-windows -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +; fi
