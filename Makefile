# The two entry points: `make run` and `make test`. Each installs the Debian
# packages it lacks, configures and builds on its own, in BUILD (default
# build); `make test` and `make fuzz` also use BUILD-asan, BUILD-tsan and
# BUILD-fuzz.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# cmake's own make calls inherit this: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
COMPILE = cmake --build $(BUILD) -j $(JOBS)

.PHONY: run test build fuzz

build:
	bash scripts/setup.sh
	$(CONFIGURE)
	$(COMPILE)

# Shows the demo, not the build: the build's output goes to a log, printed
# only when it fails.
run:
	@bash scripts/setup.sh
	@mkdir -p $(BUILD)
	@echo "building in $(BUILD)/ (log in $(BUILD)/build.log)"
	@{ $(CONFIGURE) && $(COMPILE); } >$(BUILD)/build.log 2>&1 || \
	    { tail -n 40 $(BUILD)/build.log; echo "make run: the build failed, see $(BUILD)/build.log"; exit 1; } >&2
	@bash scripts/run-demo.sh $(BUILD)

test:
	BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/test.sh

# Every fuzz target for SECONDS each (default 60): make fuzz SECONDS=600
SECONDS ?= 60
fuzz:
	bash scripts/setup.sh --test
	ZEB_FUZZ_BUILD=$(BUILD)-fuzz JOBS=$(JOBS) bash fuzz/run.sh $(SECONDS)
