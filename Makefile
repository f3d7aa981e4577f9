# Two entry points: `make test` and `make demo`. Everything else is set up on demand.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build

SOURCES := $(shell find tessaline vorla -name '*.hpp' -o -name '*.cpp' -o -name '*.map' -o -name 'CMakeLists.txt') \
           CMakeLists.txt pyproject.toml

SAN_VENV := .venv-san
SAN_VPY := $(SAN_VENV)/bin/python
# The interpreter is not built with the sanitizers, so their runtime is preloaded, with
# libstdc++ beside it so that the runtime finds the C++ exception machinery it wraps;
# CPython's own allocations at exit are not leaks worth reporting.
SAN_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
           ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test demo bench core-test py-test install clean sanitize gtest typecheck docs

# The virtual environment with the build tools (the build runs without isolation so
# that its directory, and so its incremental rebuilds, persist).
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10" "numpy>=2.0.1" cmake ninja
	touch $@

# Installs the extension (and the kit probe the tests use) with the test and benchmark
# peers and the examples' dependencies. The fixed build directory makes a rebuild
# incremental; the stamp skips pip entirely when nothing changed.
$(VENV)/.installed: $(VENV)/.ready $(SOURCES)
	$(VPY) -m pip install --quiet --no-build-isolation \
	    -Cbuild-dir=$(BUILD)/wheel -Ccmake.define.VORLA_KIT_PROBE=ON ".[test,bench,examples,typecheck,docs]"
	touch $@

install: $(VENV)/.installed

# C++ core tests need GoogleTest (Debian's libgtest-dev); installed here when possible.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	    if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	        (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev) \
	            >/dev/null || true; \
	    fi; \
	fi

# $(call core_tests,build dir,extra cmake arguments)
define core_tests
	@if [ -f /usr/include/gtest/gtest.h ]; then \
	    PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(1) -G Ninja -DVORLA_PYTHON=OFF \
	        -DVORLA_CORE_TESTS=ON $(2) >/dev/null && \
	    PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(1) && \
	    (cd $(1) && PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --output-on-failure); \
	else \
	    echo "GoogleTest (libgtest-dev) is not installed and could not be installed: C++ core tests SKIPPED"; \
	fi
endef

core-test: $(VENV)/.ready gtest
	$(call core_tests,$(BUILD)/core,)

py-test: $(VENV)/.installed
	$(VPY) -m pytest -q

test: core-test py-test typecheck

demo: $(VENV)/.installed
	$(VPY) examples/demo.py

bench: $(VENV)/.installed
	$(VPY) benchmarks/run.py

# Types: the installed stub against the module (stubtest runs outside the source tree,
# where the vorla/ source folder cannot stand in for the module), then the examples,
# the documentation's scripts and the typed usage file, strictly, against the stub.
typecheck: $(VENV)/.installed
	cd $(BUILD) && $(CURDIR)/$(VPY) -m mypy.stubtest vorla --mypy-config-file $(CURDIR)/pyproject.toml
	$(VPY) -m mypy

# The documentation site (docs/ -> build/docs/html): Sphinx reads the compiled module's
# docstrings and draws the figures with vorla itself; any warning fails the build.
docs: $(VENV)/.installed
	MPLBACKEND=Agg $(VPY) -m sphinx -W --keep-going -q -b html -d $(BUILD)/docs/doctrees docs $(BUILD)/docs/html

# The same suites again, built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in their own build directories and virtual environment.
$(SAN_VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(SAN_VENV)
	$(SAN_VPY) -m pip install --quiet --upgrade pip
	$(SAN_VPY) -m pip install --quiet "scikit-build-core>=0.10" "numpy>=2.0.1" cmake ninja
	touch $@

$(SAN_VENV)/.installed: $(SAN_VENV)/.ready $(SOURCES)
	$(SAN_VPY) -m pip install --quiet --no-build-isolation -Cbuild-dir=$(BUILD)/san \
	    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VORLA_KIT_PROBE=ON -Ccmake.define.VORLA_SANITIZE=ON ".[test]"
	touch $@

sanitize: $(VENV)/.ready gtest $(SAN_VENV)/.installed
	$(call core_tests,$(BUILD)/core-san,-DVORLA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	$(SAN_ENV) $(SAN_VPY) -m pytest -q -p no:cacheprovider

clean:
	rm -rf $(BUILD) $(VENV) $(SAN_VENV)
