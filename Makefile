# Two entry points: `make run` (build, put the web servers in ./helmsite/ and
# ./TWStandard/, and start the server on ./appdir/) and
# `make test` (build with sanitizers and run every test).
JOBS ?= $(shell nproc)
COMMA := ,
RUN_DIR  := build-run
TEST_DIR := build-test
BENCH_DIR := build-bench
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 20
WERROR := $(if $(CI),ON,OFF)
# ccache, where installed, makes rebuilds of several checkouts cheap.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The test programs share a precompiled header; ccache caches its users only
# when it may skip comparing macros and time stamps against the header.
export CCACHE_SLOPPINESS := $(if $(CCACHE_SLOPPINESS),$(CCACHE_SLOPPINESS)$(COMMA))pch_defines,time_macros

.PHONY: deps run test bench fuzz clean

deps:
	@tools/deps.sh

$(RUN_DIR)/build.ninja:
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF $(LAUNCHER)

run: deps $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) -j $(JOBS)
	tools/install_web_servers.sh $(RUN_DIR) $(CURDIR)/appdir
	@# The console's content-filter command starts the rule editor from the application directory.
	[ ! -x $(RUN_DIR)/filtereditor/sifter ] || install -m 755 $(RUN_DIR)/filtereditor/sifter appdir/sifter
	@# The console's queue manager command starts QNStats from the application directory.
	[ ! -x $(RUN_DIR)/admintools/qnstats ] || install -m 755 $(RUN_DIR)/admintools/qnstats appdir/qnstats
	@# Both load the window module from beside themselves.
	[ ! -f $(RUN_DIR)/apps/libqnui.so ] || install -m 755 $(RUN_DIR)/apps/libqnui.so appdir/libqnui.so
	$(RUN_DIR)/apps/quillon --app-dir $(CURDIR)/appdir/

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_WERROR=$(WERROR) $(LAUNCHER)
	cmake --build $(TEST_DIR) -j $(JOBS)
	@# CTest starts the longest tests first by the times of earlier runs; a new
	@# build folder gets them from tools/ctest-costs.txt (refresh it by copying
	@# the build folder's file back after the suite grew a long test).
	@[ -f $(TEST_DIR)/Testing/Temporary/CTestCostData.txt ] || \
	  { mkdir -p $(TEST_DIR)/Testing/Temporary && cp tools/ctest-costs.txt $(TEST_DIR)/Testing/Temporary/CTestCostData.txt; }
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# libFuzzer targets (clang): only the fuzzers and what they link are built;
# all of them run JOBS at a time, each replaying its corpus and then
# exploring for FUZZ_SECONDS.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF -DQUILLON_FUZZ=ON $(LAUNCHER)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	tools/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(RUN_DIR) $(TEST_DIR) $(BENCH_DIR) $(FUZZ_DIR)
