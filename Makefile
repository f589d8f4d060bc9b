# SPDX-License-Identifier: MIT
# Convenience targets over the CMake build.
BUILD ?= build/host
# The project's own build is the small one the board gets.
BUILD_TYPE ?= MinSizeRel

.PHONY: all demo test clean
all:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD) -j >$(BUILD)/make.log 2>&1 || { tail -n 40 $(BUILD)/make.log; exit 1; }

demo: all
	@tools/demo.sh $(BUILD)

test:
	./run-tests.sh

clean:
	rm -rf build
