# The two commands of a new user: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan

.PHONY: run test deps release asan clean

deps:
	@./scripts/install-deps.sh

release: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DETH_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# Applies the built-in example to the built-in 4-port access point.
run: release
	@./scripts/run-example.sh $(RELEASE)/bin

asan: deps
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DETH_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test: asan
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
