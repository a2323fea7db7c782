# Two entry points: `make test` and `make run`. Each installs what is missing,
# configures and builds under build/ first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# More cache settings for a new build tree, e.g. CMAKE_ARGS=-DVLT_DEBUG_INFO=lines
CMAKE_ARGS ?=

.PHONY: all deps configure build test sanitize tsan run clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS); \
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

# The concurrent parts again in a tree built with ThreadSanitizer: the HTTP
# server and client, registration, the relay end to end (the real binary,
# also built with the tool), forwarding, notifications (the queues' delivery
# threads and their retry timer), downloads and the stand-in parent and root
# (their tools too). Only these targets are built, as a whole tree
# under the tool takes long. Any report fails the test that trips it; the
# suppressions file holds only reports inside libraries, each with its reason.
# GCC's bounds warning misreads the instrumented code of the text classes
# (an object said to lie outside a transcoder it is not part of), so under
# this tool it stays a warning instead of an error.
TSAN_DIR ?= build-tsan
TSAN_TARGETS = test_http_server test_http_tunnel test_http_client test_registration test_relay test_forwarding \
  test_notifications test_downloads_cache test_downloads_manager test_downloads_upstream test_stand_in_root VLTRelay
TSAN_TEST_DIRS = tests/http/server tests/http/tunnel tests/http/client tests/registration tests/relay tests/forwarding \
  tests/notifications tests/downloads/cache tests/downloads/manager tests/downloads/upstream tests/tools/parent
tsan: deps
	@if [ ! -f $(TSAN_DIR)/build.ninja ]; then \
	  cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVLT_SANITIZE=thread \
	    -DCMAKE_CXX_FLAGS=-Wno-error=array-bounds; \
	fi
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	@set -e; for dir in $(TSAN_TEST_DIRS); do \
	  echo "== $$dir"; \
	  (cd $(TSAN_DIR)/$$dir && \
	    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp:$$TSAN_OPTIONS \
	    ctest -j $(JOBS) --output-on-failure --timeout 900); \
	done

# The relay in the foreground on the demo deployment under $(BUILD_DIR)/demo;
# Ctrl-C stops it. `make run PARENT=standin` runs the stand-in
# root (tools/parent vlt-stand-in-root, serving the action site and a custom
# site) beside it and points the demo's parent settings at it.
PARENT ?=
run: build
	@scripts/make-demo.sh $(BUILD_DIR)/demo
	@VLT_DEMO_PARENT=$(PARENT) scripts/run-demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) build-fuzz
