# The entry points of the README: `make demo`, `make test`, `make windows`, `make release` and `make deb`.
BUILD ?= build
BUILD_SAN ?= build-sanitize
BUILD_WINDOWS ?= build-windows
PREFIX ?= /usr/local

.PHONY: all bootstrap build demo install test test-fast windows release deb clean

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
	BUILD_WINDOWS=$(BUILD_WINDOWS) scripts/windows-build

# dist/: the static Linux archive, the Windows zip and SHA256SUMS over both; the static
# build's libraries are built once from Debian's sources into ~/.cache/dromlin-static.
release: bootstrap
	scripts/release

# dist/dromlin_<version>_<arch>.deb of the dynamic build.
deb: bootstrap
	scripts/deb

# bin/dromlin, man1/dromlin.1, the documents and the shell completions under PREFIX; DESTDIR is honoured.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

test: bootstrap
	scripts/test

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_WINDOWS) build-release build-fuzz build-static build-deb dist
