# Both entry points do the whole set-up themselves: Debian packages that are
# missing, the Python test tools, then `pip install .`.
PYTHON ?= python3
DEB_PACKAGES := g++ cmake ninja-build pkg-config libxapian-dev libroaring-dev \
	nlohmann-json3-dev zlib1g-dev libfmt-dev libabsl-dev libtbb-dev \
	libgtest-dev libbenchmark-dev
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)

.PHONY: deps install test test-cpp test-python test-arm demo bench clean

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
		dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
		echo "installing:$$missing"; \
		$$sudo apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$missing; \
	fi
	$(PYTHON) -m pip install --quiet --upgrade pip
	$(PYTHON) -m pip install --quiet pytest numpy

install: deps
	$(PYTHON) -m pip install --quiet .

test-cpp: deps
	cmake -S . -B $(CPP_BUILD) -G Ninja -DVELLOX_BUILD_TESTS=ON \
		-DVELLOX_BUILD_PYTHON=OFF -DVELLOX_WERROR=ON
	cmake --build $(CPP_BUILD) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

test-python: install
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

# The Arm kernel builds, cross-compiled and run under emulation twice: on a
# processor with SVE (the SVE build is chosen) and on one without.
ARM_CXX := aarch64-linux-gnu-g++ -std=c++23 -O2 -ffp-contract=off -Isrc -static
test-arm:
	@dpkg -s g++-aarch64-linux-gnu qemu-user-static >/dev/null 2>&1 || \
		(sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; $$sudo apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq g++-aarch64-linux-gnu qemu-user-static)
	mkdir -p build/arm
	$(ARM_CXX) -march=armv8.2-a+sve+fp16 -c src/vellox/distance/sve.cc -o build/arm/sve.o
	$(ARM_CXX) tests/cross/arm_kernels_check.cc src/vellox/distance/neon.cc \
		src/vellox/distance/portable.cc src/vellox/distance/scalar.cc \
		src/vellox/distance/dispatch.cc build/arm/sve.o -o build/arm/kernels_check
	qemu-aarch64-static -cpu max build/arm/kernels_check
	qemu-aarch64-static -cpu cortex-a53 build/arm/kernels_check

demo: install
	$(PYTHON) examples/quickstart.py

bench: install
	$(PYTHON) -m pip install --quiet ".[bench]"
	cmake -S . -B build/bench -G Ninja -DVELLOX_BUILD_BENCH=ON -DVELLOX_BUILD_PYTHON=OFF
	cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/kernels.py --skip-build
	$(PYTHON) bench/ann.py
	$(PYTHON) bench/filtered.py

clean:
	rm -rf build
