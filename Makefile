# Two entry points: `make test` and `make run`. Each installs what is missing,
# configures and builds under build/ first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test sanitize run clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

# The whole suite again in a second tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding fails the test that trips it.
SANITIZE_DIR ?= build-sanitize
sanitize: deps
	@if [ ! -f $(SANITIZE_DIR)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVLT_SANITIZE=address,undefined; \
	fi
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:$$ASAN_OPTIONS \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:$$UBSAN_OPTIONS \
	  ctest -j $(JOBS) --output-on-failure --timeout 900

# The relay in the foreground on the demo deployment under $(BUILD_DIR)/demo;
# Ctrl-C stops it. `make run PARENT=standin` runs the stand-in parent
# (tools/parent) beside it and points the demo's parent settings at it.
PARENT ?=
run: build
	@scripts/make-demo.sh $(BUILD_DIR)/demo
	@VLT_DEMO_PARENT=$(PARENT) scripts/run-demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-fuzz
