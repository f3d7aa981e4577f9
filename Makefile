# Two entry points: `make test` and `make demo`. Everything else is set up on demand.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build

SOURCES := $(shell find tessaline vorla -name '*.hpp' -o -name '*.cpp' -o -name '*.map' -o -name 'CMakeLists.txt') \
           CMakeLists.txt pyproject.toml

.PHONY: test demo bench core-test py-test install clean

# The virtual environment with the build tools (the build runs without isolation so
# that its directory, and so its incremental rebuilds, persist).
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10" "numpy>=2.0.1" cmake ninja
	touch $@

# Installs the extension (and the kit probe the tests use) with the test and benchmark
# peers. The fixed build directory makes a rebuild incremental; the stamp skips pip
# entirely when nothing changed.
$(VENV)/.installed: $(VENV)/.ready $(SOURCES)
	$(VPY) -m pip install --quiet --no-build-isolation \
	    -Cbuild-dir=$(BUILD)/wheel -Ccmake.define.VORLA_KIT_PROBE=ON ".[test,bench]"
	touch $@

install: $(VENV)/.installed

# C++ core tests need GoogleTest (Debian's libgtest-dev); installed here when possible.
core-test: $(VENV)/.ready
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	    if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	        (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev) \
	            >/dev/null || true; \
	    fi; \
	fi
	@if [ -f /usr/include/gtest/gtest.h ]; then \
	    PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(BUILD)/core -G Ninja -DVORLA_PYTHON=OFF \
	        -DVORLA_CORE_TESTS=ON >/dev/null && \
	    PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BUILD)/core && \
	    (cd $(BUILD)/core && PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --output-on-failure); \
	else \
	    echo "GoogleTest (libgtest-dev) is not installed and could not be installed: C++ core tests SKIPPED"; \
	fi

py-test: $(VENV)/.installed
	$(VPY) -m pytest -q

test: core-test py-test

demo: $(VENV)/.installed
	$(VPY) examples/demo.py

bench: $(VENV)/.installed
	$(VPY) benchmarks/run.py

clean:
	rm -rf $(BUILD) $(VENV)
