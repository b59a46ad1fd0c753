# Tavo's front door. Thin on purpose: the work lives in scripts/, CMake and npm.
.PHONY: all deps build run run-browser test bench package package-windows clean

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

package: build
	@cmake --build --preset default --target package
	@ls build/cmake/package/*.deb

# tavo.exe cross-built with mingw-w64, its installer and zip in build/windows/ (needs dotnet).
package-windows: build
	@scripts/package-windows

clean:
	rm -rf build
