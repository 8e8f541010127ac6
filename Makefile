# Commands for a fresh machine; each installs what is missing and builds.
#   make            the two programs: build/cirrusvol and build/emulator/cirrusvol-emulator
#   make demo       the volume mounted against the emulator's sample drive, toured with ordinary commands
#   make test       every test
#   make test-ppc   the core built for 32-bit big-endian PowerPC (AmigaOS 4's CPU) with Debian's
#                   cross compiler, its unit tests run under qemu-ppc (in build-ppc/)
#   make install    the programs, the code page table, the systemd user unit and the manual
#                   page under PREFIX (default /usr/local); DESTDIR=DIR stages them in DIR
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
PREFIX ?= /usr/local
DESTDIR ?=
# The build that CMake writes runs make again: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all setup configure programs build test test-ppc demo demo-keep install bench format clean

all: programs

setup:
	@scripts/setup.sh

# The first configuration shows what it finds; later ones only what goes wrong.
configure: setup
	@if [ -f $(BUILD)/CMakeCache.txt ]; then \
	    cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null; \
	else \
	    echo "configuring the build in $(BUILD)/"; \
	    cmake -S . -B $(BUILD) $(CMAKE_FLAGS); \
	fi

programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target programs

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j 2

# Everything that needs neither libcurl, OpenSSL nor libfuse, cross-built.
test-ppc:
	@scripts/setup.sh --ppc
	@cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
	    -DCIRRUSVOL_CORE_ONLY=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-ppc -j $(JOBS)
	@cd build-ppc && ctest --output-on-failure -j 2

demo: programs
	@scripts/demo.sh $(BUILD)

demo-keep: programs
	@scripts/demo.sh $(BUILD) --keep

install: programs
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	@bench/run.sh $(BUILD)
	@bench/network.sh $(BUILD)
	@bench/responsive.sh $(BUILD)
	@bench/content_cache.sh $(BUILD)
	@bench/copies.sh $(BUILD)
	@bench/writeback.sh $(BUILD)
	@bench/small_files.sh $(BUILD)
	@bench/while_stalled.sh $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-ppc
