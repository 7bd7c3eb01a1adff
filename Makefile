# The two entry points: `make run` and `make test`. Each installs the Debian
# packages it lacks, configures and builds on its own.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test build

build:
	bash scripts/setup.sh
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run-demo.sh $(BUILD)

test:
	bash scripts/test.sh

# Every fuzz target for SECONDS each (default 60): make fuzz SECONDS=600
SECONDS ?= 60
.PHONY: fuzz
fuzz:
	bash scripts/setup.sh --test
	bash fuzz/run.sh $(SECONDS)
