# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: setup build bundle run test bench fuzz clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/main -j $$(nproc)

bundle: build
	@scripts/bundle build/main build/Tovrek

run: bundle
	@scripts/run build/Tovrek

test: setup
	@scripts/test

bench: build
	@cmake --build build/main --target benchmarks -j $$(nproc)
	@scripts/bench build/main

fuzz:
	@scripts/fuzz

clean:
	rm -rf build
