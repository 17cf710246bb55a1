# The README's commands: `make run` (server mode) and `make test`.
BUILD_DIR ?= build/release
CMAKE_FLAGS ?=
JOBS ?= 2
FUZZ_SECONDS ?= 60

.PHONY: deps build run test fuzz demo bench bench-grpc clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) --target orvex-edge-updater -j $(JOBS)

run: build
	$(BUILD_DIR)/orvex-edge-updater

test: deps
	scripts/run-tests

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

clean:
	rm -rf build
