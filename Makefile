# The two entry points of the README. Each installs what it is missing first,
# and no more: `make run` needs no test, benchmark or browser packages.
JOBS ?= $(shell nproc)
# `make run` listens on 127.0.0.1:RUN_PORT and keeps its state and its
# development data key in RUN_DATA.
RUN_PORT ?= 8787
RUN_DATA ?= data
# Paths inside the tree are made relative, and the build folder is left out of
# the hash that debug information would otherwise add, so clones and worktrees
# share one cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
GENERATOR := -G Ninja
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)

.PHONY: run setup-window test build-release build-test bench fuzz clean

build-release:
	@bash scripts/install-deps.sh run
	@cmake -S . -B build/release $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DVASK_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

build-test:
	@bash scripts/install-deps.sh test
	@cmake -S . -B build/test $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVASK_SANITIZE=ON -DVASK_TESTS=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

run: build-release
	@sh scripts/dev-run.sh build/release $(RUN_DATA) $(RUN_PORT)

# The setup window against the relay of `make run` on RUN_PORT, in a home
# folder of its own.
setup-window: build-release
	@sh scripts/try-setup.sh build/release $(RUN_PORT)

test: build-test
	@cd build/test && ctest --output-on-failure -j $(JOBS)

bench:
	@bash scripts/install-deps.sh bench
	@cmake -S . -B build/bench $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DVASK_TESTS=OFF -DVASK_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done
	@bash bench/load_bench.sh build/bench/vask-server

# Each fuzz target runs FUZZ_SECONDS (60 by default: make fuzz FUZZ_SECONDS=10) on
# its seeds in fuzz/corpus; what it finds new is kept in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh fuzz
	@CXX=clang++ cmake -S . -B build/fuzz $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVASK_TESTS=OFF -DVASK_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz/*_fuzz; do \
	  n=$$(basename $$f); mkdir -p build/fuzz/corpus/$$n; \
	  echo "== $$n for $(FUZZ_SECONDS)s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=build/fuzz/$$n- \
	    build/fuzz/corpus/$$n fuzz/corpus/$$n 2>build/fuzz/$$n.log || { tail -40 build/fuzz/$$n.log; exit 1; }; \
	  grep -E "^stat::number_of_executed_units" build/fuzz/$$n.log || true; \
	done

clean:
	rm -rf build
