# The two entry points of the README: `make demo` and `make test`.
BUILD ?= build
BUILD_SAN ?= build-sanitize
PREFIX ?= /usr/local

.PHONY: all bootstrap build demo install test test-fast clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)

demo: build
	python3 scripts/demo.py --bin $(BUILD)/dromlin

# bin/dromlin, man1/dromlin.1 and the documents under PREFIX; DESTDIR is honoured.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

test: bootstrap
	scripts/test

clean:
	rm -rf $(BUILD) $(BUILD_SAN) build-release build-fuzz
