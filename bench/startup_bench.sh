#!/usr/bin/env bash
# `dromlin -V` from start to exit, the static release binary against the
# dynamic build, one after the other by hyperfine without a shell (-N), after warm-up
# runs; prints both binaries' sizes first. Build them with scripts/release and
# scripts/deb (or name others: STATIC=... DYNAMIC=...); RUNS sets the count.
set -euo pipefail
cd "$(dirname "$0")/.."
static=${STATIC:-build-static/dromlin}
dynamic=${DYNAMIC:-build-deb/deb-root/usr/bin/dromlin}
ls -l "$static" "$dynamic"
hyperfine -N --warmup 50 --runs "${RUNS:-1000}" "$static -V" "$dynamic -V"
