# The README's commands. Everything else is CMake and CTest.
BUILD ?= build
# The sanitizer build: address and undefined-behaviour sanitizers on the
# project's targets (see VANTREL_SANITIZE in CMakeLists.txt).
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Under CI (CI=true, as CI services set it) both builds treat warnings in the
# project's own code as errors.
ifeq ($(CI),true)
CMAKE_FLAGS += -DVANTREL_WERROR=ON
endif

.PHONY: all setup configure build test sanitize run bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory sanitize

# Every native test again under the sanitizers; any report fails the test.
# The page's own tests (label web) ran above. Leak checking is off: GTK,
# fontconfig and WebKit keep their allocations until exit.
sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900 -LE web

# Only what the window needs: the executable (with the page it embeds) and
# the web-process module it loads; tests and benchmarks wait for `make test`.
run: setup configure
	cmake --build $(BUILD) -j $(JOBS) --target vantrel vantrel_web_extension
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No desktop session here (DISPLAY and WAYLAND_DISPLAY are unset)."; \
	  echo "Run the test bridge instead and open the address it prints in a browser:"; \
	  echo "    $(BUILD)/app/vantrel --serve [--port N]"; \
	else \
	  $(BUILD)/app/vantrel; \
	fi

bench: build
	@sh bench/road_peer_setup.sh
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
