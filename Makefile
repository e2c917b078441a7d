# Front door: every target installs what is missing, configures and builds first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
ARGS       ?=
# Every module with unit tests (a folder of src/ holding *_test.cc; the CTest
# label is the folder name).
TEST_MODULES := $(patsubst src/%/,%,$(sort $(dir $(wildcard src/*/*_test.cc))))
# Unit tests that also run under the address and undefined-behaviour sanitizers: all of them.
SANITIZE_MODULES ?= $(TEST_MODULES)
# Unit tests that also run under the thread sanitizer: the modules whose code
# runs on several threads at once.
TSAN_MODULES ?= base korvo poller taskpool topic session flushwriter broker
# Sources checked by format-check and rewritten by format.
FORMAT_FILES = $(shell find src bench tests \( -name '*.h' -o -name '*.cc' \) 2>/dev/null)
empty :=
space := $(empty) $(empty)

.PHONY: all deps build run test test-unit test-sanitize test-tsan format format-check bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/brontel $(ARGS)

test: test-unit test-sanitize

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DBRONTEL_SANITIZE=address,undefined -DBRONTEL_BENCH=OFF

test-sanitize: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(addsuffix _test,$(SANITIZE_MODULES))
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600 \
	  -L '^($(subst $(space),|,$(SANITIZE_MODULES)))$$'

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DBRONTEL_SANITIZE=thread -DBRONTEL_BENCH=OFF

# Not part of `make test`: a third full build of the threaded modules does not
# fit CI's time on two cores next to the release and sanitizer builds.
test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(addsuffix _test,$(TSAN_MODULES))
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600 \
	  -L '^($(subst $(space),|,$(TSAN_MODULES)))$$'

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

format:
	clang-format -i $(FORMAT_FILES)

# Fails (and names the files) when a source is not formatted as .clang-format says.
format-check: deps
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
