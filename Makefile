# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: setup build bundle run install uninstall test bench fuzz clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/main -j $$(nproc)

bundle: build
	@scripts/bundle build/main build/Tovrek

run: bundle
	@scripts/run build/Tovrek

# For the current user, without root: see packaging/install.
install: bundle
	@build/Tovrek/install

uninstall:
	@packaging/uninstall

test: setup
	@scripts/test

bench: build
	@cmake --build build/main --target benchmarks -j $$(nproc)
	@scripts/bench build/main

fuzz:
	@scripts/fuzz

clean:
	rm -rf build
