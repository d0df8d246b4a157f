# Corvid: the two commands of the README and a few helpers.
.PHONY: all setup build test demo bench package clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	@mkdir -p build
	cmake -S . -B build -G Ninja -DCORVID_SANITIZE=none >/dev/null
	cmake --build build -j $$(nproc)

test: setup
	@./scripts/test.sh

demo: build
	@./scripts/demo.sh

# The Debian package of the normal build: build/packages/corvid_*.deb.
package: build
	cmake --build build --target package

bench: build
	@./bench/all.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build*.configure.log build*.ctest.log
