# The two commands of a new user: `make run` and `make test`.
JOBS ?= $(shell nproc)
# The build's progress lines without make's "Entering directory" pairs; the
# flag reaches the makefiles CMake generates through the environment.
# Compiler warnings and errors are not affected.
MAKEFLAGS += --no-print-directory
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
# A configure step's output goes to a file, shown only when it fails.
QUIETLY := ./scripts/quietly.sh

.PHONY: run test deps release asan tsan clean fresh

deps:
	@./scripts/install-deps.sh

release: deps
	@$(QUIETLY) $(RELEASE)/configure.log cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DETH_BUILD_TESTS=OFF
	@cmake --build $(RELEASE) -j $(JOBS)

# Applies the built-in example to the built-in 4-port access point.
run: release
	@./scripts/run-example.sh $(RELEASE)/bin

asan: deps
	@$(QUIETLY) $(ASAN)/configure.log cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DETH_SANITIZE=ON
	@cmake --build $(ASAN) -j $(JOBS)

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer: a line
# per test as it ends, then why each skipped test skipped, every failure's
# output, and a summary line. CTEST_ARGS narrows it (e.g. -R netns_lldp).
test: asan
	@./scripts/test-report.py $(ASAN) $(JOBS) $(CTEST_ARGS)

# Applies on several threads at once under ThreadSanitizer: any data race
# in the plug-in, the agent or the simulated platform fails the run.
tsan: deps
	@$(QUIETLY) $(TSAN)/configure.log cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DETH_TSAN=ON
	@cmake --build $(TSAN) -j $(JOBS) --target concurrency_test
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" $(TSAN)/bin/concurrency_test

clean:
	rm -rf build

# The two commands above as a new user meets them: a fresh Debian 12 minbase
# root made with debootstrap (kept under build/fresh/ for the next run), the
# commit cloned into it, `make run` then `make test` inside it; root only.
fresh:
	@./scripts/fresh-machine.sh

# One apply against its floor (the same platform calls replayed with no
# plug-in logic), for 1 to 48 ports, with the peak stack of an apply; a
# release build of its own. Flags for the benchmark go in BENCH_ARGS.
# Then applies on a Linux host of 4, 24 and 48 veth ports in a network
# namespace of its own, steady and from scratch, against the same bridge
# made by one ip -batch, and 802.1X on every port of 4, 16 and 48 (times
# and the memory of hostapd and eth-portauth) (root only; flags in
# HOST_BENCH_ARGS, e.g. --benchmark_filter=dot1x).
BENCH := build/bench
.PHONY: bench
bench: deps
	@$(QUIETLY) $(BENCH)/configure.log cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DETH_BUILD_BENCH=ON -DETH_BUILD_TESTS=OFF
	@cmake --build $(BENCH) -j $(JOBS) --target eth_bench eth_host_bench
	@$(BENCH)/bin/eth_bench $(BENCH_ARGS)
	@$(BENCH)/bin/eth_host_bench $(HOST_BENCH_ARGS)

# libFuzzer (clang) under AddressSanitizer and UndefinedBehaviorSanitizer:
# bytes become a configuration, an access point and one failing platform
# call, applied through eth_cmd_proc and checked against the rules every
# apply keeps; then the Linux platform's readers of other programs' output
# and files (fuzz/linux/). Runs FUZZ_SECONDS each; findings land in
# build/fuzz/artifacts/.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 300
.PHONY: fuzz
fuzz:
	@./scripts/install-deps.sh clang-14 libclang-rt-14-dev
	@$(QUIETLY) $(FUZZ)/configure.log cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DETH_FUZZ=ON -DETH_BUILD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	@cmake --build $(FUZZ) -j $(JOBS) --target eth_fuzz eth_fuzz_selftest eth_linux_fuzz
	@./scripts/fuzz.sh $(FUZZ) $(FUZZ_SECONDS)

# Line and branch coverage of the plug-in's code over every test (gcovr);
# a report to read, not a gate.
COVERAGE := build/coverage
.PHONY: coverage
coverage:
	@./scripts/install-deps.sh gcovr
	@$(QUIETLY) $(COVERAGE)/configure.log cmake -S . -B $(COVERAGE) -DCMAKE_BUILD_TYPE=Debug -DETH_COVERAGE=ON
	@cmake --build $(COVERAGE) -j $(JOBS)
	@JOBS=$(JOBS) ./scripts/coverage.sh $(COVERAGE)

# Static analysis, as CI runs it: clang-format on every C/C++ source,
# clang-tidy (.clang-tidy) and cppcheck on the plug-in and the tools; a
# build of its own for the compile commands and the generated headers.
LINT := build/lint
.PHONY: lint
lint:
	@./scripts/install-deps.sh clang-format-14 clang-tidy-14 cppcheck
	@$(QUIETLY) $(LINT)/configure.log cmake -S . -B $(LINT) -DCMAKE_BUILD_TYPE=Debug -DETH_BUILD_TESTS=OFF
	@$(QUIETLY) $(LINT)/build.log cmake --build $(LINT) -j $(JOBS) --target ethcfg_schema
	@./scripts/lint.sh $(LINT) $(JOBS)

# The plug-in, the simulated platform, the host agent and the plug-in's
# tests built for an access point's processor and run under qemu-user:
# ARCH=mips (32-bit big-endian), ARCH=armhf (32-bit ARM) or ARCH=mipsel
# (32-bit little-endian MIPS). Also fails when the stripped plug-in exceeds
# its flash budget (plugin_footprint). For armhf and mipsel the whole Linux
# platform too (the backend library, eth-portauth, ethcfg), against
# Debian's libraries of that architecture (a sysroot of the build's own,
# scripts/install-cross-deps.sh); its tests need the target's kernel and
# are not run under qemu-user.
# The stripped sizes come last.
ARCH ?= mips
CROSS := build/cross-$(ARCH)
CROSS_TRIPLE_mips := mips-linux-gnu
CROSS_TRIPLE_armhf := arm-linux-gnueabihf
CROSS_TRIPLE_mipsel := mipsel-linux-gnu
CROSS_PLATFORM_armhf := 1
CROSS_PLATFORM_mipsel := 1
CROSS_CONFIGURE = cmake -S . -B $(CROSS) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$(ARCH).cmake \
  -DCMAKE_BUILD_TYPE=Release -DETH_CROSS_SYSROOT=$(abspath build/sysroot-$(ARCH)) \
  -DETH_BUILD_TOOL=ON -DETH_LINUX_BACKEND=ON -DETH_BUILD_BENCH=OFF >/dev/null
.PHONY: cross
cross:
	@$(if $(CROSS_TRIPLE_$(ARCH)),,echo "ARCH must be mips, armhf or mipsel" >&2; exit 2)
ifeq ($(CROSS_PLATFORM_$(ARCH)),1)
	@./scripts/install-cross-deps.sh $(ARCH) build/sysroot-$(ARCH)
	@$(CROSS_CONFIGURE)
else
	@./scripts/install-deps.sh g++-$(CROSS_TRIPLE_$(ARCH)) qemu-user googletest
	@cmake -S . -B $(CROSS) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$(ARCH).cmake -DCMAKE_BUILD_TYPE=Release \
	  -DETH_BUILD_TOOL=OFF -DETH_LINUX_BACKEND=OFF -DETH_BUILD_BENCH=OFF >/dev/null
endif
	@cmake --build $(CROSS) -j $(JOBS)
	@cd $(CROSS) && ctest --output-on-failure -j $(JOBS)
	@./scripts/cross-sizes.sh $(CROSS) $(CROSS_TRIPLE_$(ARCH))

# The VLAN tests on a kernel that filters VLANs (this machine's does not):
# Debian's kernel under qemu (software emulation, no network device) on
# this machine's own userspace, one pytest process in the guest; root only.
# vmtest/README.md. VMTEST_SECONDS bounds the guest (default 540).
# Then the boot test: the Debian package (make deb) installed into a
# Debian 12 root booted with systemd (vmtest/boot/boot.sh);
# VMTEST_BOOT_SECONDS bounds that guest (default 600).
# ARCH=armhf or ARCH=mipsel: the namespace suites that matter most on a
# device, in a guest of that architecture (Debian's kernel and a root of
# its packages, under build/vm-ARCH) against the release build of
# `make cross ARCH=...` (only its programs are built here);
# vmtest/README.md. VMTEST_SECONDS bounds the guest (default 1080).
.PHONY: vmtest
ifneq ($(filter armhf mipsel,$(ARCH)),)
vmtest:
	@./scripts/install-cross-deps.sh $(ARCH) build/sysroot-$(ARCH)
	@$(CROSS_CONFIGURE)
	@cmake --build $(CROSS) -j $(JOBS) --target ethcfg kvd_linux eth-portauth
	@./vmtest/guest-suite.sh $(ARCH) $(CROSS) $(VMTEST_TESTS)
else ifeq ($(origin ARCH),file)
vmtest: deps
	@./vmtest/suite.sh $(ASAN) $(JOBS) $(VMTEST_TESTS)
	@$(MAKE) deb
	@./vmtest/boot/boot.sh -t $(or $(VMTEST_BOOT_SECONDS),600) $(DEB)
else
vmtest:
	@echo "vmtest: ARCH must be armhf or mipsel (or unset: this machine's x86-64)" >&2; exit 2
endif

# The Debian package (debhelper, the release build) in build/deb/, checked
# by lintian (no error allowed): dist/build-deb.sh.
DEB := build/deb
DEB_TOOLS := debhelper lintian python3
.PHONY: deb
deb: deps
	@./scripts/install-deps.sh $(DEB_TOOLS)
	@./dist/build-deb.sh $(DEB) $(JOBS)
