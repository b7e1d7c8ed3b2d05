# The two entry points of the README: `make demo` and `make test`.
BUILD ?= build
BUILD_SAN ?= build-sanitize
BUILD_WINDOWS ?= build-windows

.PHONY: all bootstrap build demo test test-fast windows clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)

demo: build
	python3 scripts/demo.py --bin $(BUILD)/dromlin

# dromlin.exe and its zip, cross-compiled with mingw-w64; the libraries are
# built once from Debian's sources into ~/.cache/dromlin-windows.
windows: bootstrap
	@deps="$$(scripts/windows-deps)" && \
	cmake -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DDROMLIN_TESTS=OFF "-DDROMLIN_WINDOWS_DEPS=$$(echo $$deps | tr ' ' ';')" >/dev/null
	cmake --build $(BUILD_WINDOWS)

test: bootstrap
	scripts/test

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_WINDOWS) build-fuzz
