# Two commands do everything on a fresh Debian 12 machine:
#   make run   install what is missing, build, start the program
#   make test  install what is missing, build, run every test
#   make demo  build, then stream a tone to a private Icecast2 server (see scripts/demo.sh)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_ARGS ?=

.PHONY: all deps configure build run test demo clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quorvalet-encoder-cli $(RUN_ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# A private Icecast2 on 127.0.0.1 fed by the headless front end; prints the URL to listen to.
# DEMO_SECONDS=N stops it after N seconds, DEMO_PRESET=N picks another preset.
demo: build
	BUILD_DIR=$(BUILD_DIR) ./scripts/demo.sh

clean:
	rm -rf $(BUILD_DIR)
