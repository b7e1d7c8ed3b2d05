# The two entry points of the README: `make demo` and `make test`.
BUILD ?= build
BUILD_SAN ?= build-sanitize

.PHONY: all bootstrap build demo test test-fast clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)

demo: build
	python3 scripts/demo.py --bin $(BUILD)/dromlin

test: bootstrap
	scripts/test

clean:
	rm -rf $(BUILD) $(BUILD_SAN) build-fuzz
