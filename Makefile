# The README's commands: `make run` (server mode) and `make test`.
BUILD_DIR ?= build/release
CMAKE_FLAGS ?=
JOBS ?= 2
# `make deb ARCH=arm64|armhf` cross-builds the device package.
NATIVE_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(NATIVE_ARCH)
# `make test` also cross-builds and tests on emulated ARM CPUs unless
# ORVEX_SKIP_CROSS=1.
ORVEX_SKIP_CROSS ?= 0
export JOBS CMAKE_FLAGS ORVEX_SKIP_CROSS

FUZZ_SECONDS ?= 60

.PHONY: deps build run test check deb device-test fuzz demo bench bench-grpc bench-h2-limit bench-signed bench-bounds bench-links bench-patches clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) --target orvex-edge-updater -j $(JOBS)

run: build
	$(BUILD_DIR)/orvex-edge-updater

test:
	scripts/install-deps $(if $(filter 1,$(ORVEX_SKIP_CROSS)),,--arch arm64 --arch armhf)
	scripts/run-tests

# The everyday loop: the native test build and its suites only (a few
# minutes on 2 cores); `make test` stays the full gate.
check:
	scripts/install-deps
	scripts/run-tests --native-only

# build/deb/orvex-edge-updater_<version>_<arch>.deb
deb:
	scripts/install-deps $(if $(filter-out $(NATIVE_ARCH),$(ARCH)),--arch $(ARCH))
	scripts/make-deb $(ARCH)

# The host's package, built to trust the test CA, in a booted Debian 12
# container with real units and sudo (as root; scripts/device-test says more).
# ARCH=arm64 boots the arm64 package's container under qemu-user.
device-test:
	scripts/install-deps $(if $(filter-out $(NATIVE_ARCH),$(ARCH)),--arch $(ARCH))
	scripts/device-test --build $(ARCH)

# Every libFuzzer target for FUZZ_SECONDS (default 60) each, one at a time;
# see tools/orvex-edge-updater/fuzz/README.md.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz

# A complete one-shot update in a sandbox: loopback HTTPS server, test CA,
# temporary bin directory, fake systemctl.
demo: deps
	scripts/demo

# On demand, not part of `make test`: writes bench/RESULTS.md.
bench: deps
	bench/run

# On demand: the gRPC server's memory, throughput and event latency, into
# its own section of bench/RESULTS.md.
bench-grpc: deps
	bench/run-grpc

# On demand: the HTTP/2 engine against nghttpd and grpc++ (h2load, free and
# pinned, TLS, latency, 1 to 64 connections), into its own section of
# bench/RESULTS.md. BEFORE=<binary> measures an older build side by side.
bench-h2-limit: deps
	bench/run-h2-limit $(if $(BEFORE),--before $(BEFORE))

# On demand: a signed beside an unsigned update of a 64 MiB object, into its
# own section of bench/RESULTS.md.
bench-signed: deps
	bench/run-signed

# On demand: the server's memory under abusive peers (header bombs, floods,
# the request budget, plans), into its own section of bench/RESULTS.md.
bench-bounds: deps
	bench/run-bounds

# On demand: binary patch sizes beside bsdiff and zstd on real arm64 build
# pairs, and the costs of making and applying one, into their own section
# of bench/RESULTS.md.
bench-patches:
	scripts/install-deps --arch arm64
	bench/run-patches

# On demand: downloads over a link that drops every 16 MiB (retries on) and
# under a 2 MiB/s rate limit, into their own section of bench/RESULTS.md.
bench-links: deps
	bench/run-links

clean:
	rm -rf build
