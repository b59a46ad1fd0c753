# Tavo's front door. Thin on purpose: the work lives in scripts/, CMake and npm.
.PHONY: all deps build run run-browser test bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@scripts/build

run: build
	@scripts/run

run-browser: build
	@scripts/run-browser

test: build
	@scripts/test

bench: build
	@scripts/bench

clean:
	rm -rf build
