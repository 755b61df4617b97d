# Two commands do everything on a fresh Debian 12 machine:
#   make run   install what is missing, build, start the program
#   make test  install what is missing, build, run every test
#   make demo  the same as make run with nothing stored: a private Icecast2 server on this
#              machine (kept as an alias; see scripts/run.sh)
#   make install     build, then install under PREFIX (default /usr/local; DESTDIR honoured)
#   make deb         Debian packages quorvalet-encoder and quorvalet-encoder-cli in BUILD_DIR/deb,
#                    checked with lintian (see scripts/deb.sh)
#   make screenshot  build, then a picture of the dialog as it shows on a desktop
#   make screenshot-outputs  the same for Settings -> Outputs with two further outputs
#   make screenshot-streaming  the window streaming to two outputs on a private Icecast2
#                    server, and Settings -> Outputs over that stream
#   make screenshot-stats-loudness  the same stream with Settings -> Statistics beside it, the
#                    loudness rows filled
#   make screenshot-alarm  the same stream without sound, the silence alarm showing
#   make screenshot-alarms  Settings -> Alarms
#   make screenshot-remote  Settings -> Remote Control
#   make appstream-screenshots  remakes every picture in data/screenshots/, the software
#                    centres' screenshots the metainfo names, cut to the program's windows
#   make fuzz        the parsers of outside input under libFuzzer, FUZZ_SECONDS (default 60)
#                    per target, in a clang build of its own (build-fuzz; see scripts/fuzz.sh)
#   make tsan        the engine tests under ThreadSanitizer, in a build of their own (build-tsan;
#                    see scripts/tsan.sh)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_ARGS ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test demo install deb screenshot screenshot-outputs screenshot-streaming screenshot-stats-loudness screenshot-alarm screenshot-alarms screenshot-remote appstream-screenshots fuzz tsan clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The dialog on a desktop; otherwise the headless front end, streaming to the stored or given
# server, or (a first run) to a private Icecast2 server on this machine. See scripts/run.sh.
run: build
	@BUILD_DIR=$(BUILD_DIR) ./scripts/run.sh $(RUN_ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# A private Icecast2 on 127.0.0.1 fed by the headless front end, whatever is stored; prints
# the URL to listen to. RUN_SECONDS=N stops it after N seconds, DEMO_PRESET=N picks a preset.
demo: build
	@BUILD_DIR=$(BUILD_DIR) RUN_MODE=demo ./scripts/run.sh $(RUN_ARGS)

# Programs to PREFIX/bin, the desktop entry, the icon and the help pages to PREFIX/share.
# DESTDIR=/some/root stages the files under that folder instead (for packaging).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The packages, built by debhelper from a copy of the tree (debian/), then lintian.
deb: deps
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) ./scripts/deb.sh

# The dialog under a virtual X server with a private sound server; the picture's path is
# printed. SCREENSHOT=file.png picks the file (default: BUILD_DIR/screenshot.png).
screenshot: build
	@BUILD_DIR=$(BUILD_DIR) ./scripts/screenshot.sh $(SCREENSHOT)

# Settings -> Outputs with two further outputs (BUILD_DIR/outputs.png, or SCREENSHOT=file.png).
screenshot-outputs: build
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=outputs ./scripts/screenshot.sh $(SCREENSHOT)

# The window streaming to two outputs on a private Icecast2 server (BUILD_DIR/streaming.png),
# then Settings -> Outputs over the same stream (BUILD_DIR/streaming-outputs.png).
screenshot-streaming: build
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=streaming ./scripts/screenshot.sh
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=streaming-outputs ./scripts/screenshot.sh

# The streaming window with Settings -> Statistics open once every loudness figure exists
# (BUILD_DIR/stats-loudness.png, or SCREENSHOT=file.png).
screenshot-stats-loudness: build
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=stats-loudness ./scripts/screenshot.sh $(SCREENSHOT)

# The window streaming dead air with the silence alarm standing (BUILD_DIR/alarm.png).
screenshot-alarm: build
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=alarm ./scripts/screenshot.sh $(SCREENSHOT)

# Settings -> Alarms over a first run (BUILD_DIR/alarms.png).
screenshot-alarms: build
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=alarms ./scripts/screenshot.sh $(SCREENSHOT)

# Settings -> Remote Control over a first run (BUILD_DIR/remote.png).
screenshot-remote: build
	@BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=remote ./scripts/screenshot.sh $(SCREENSHOT)

# The pictures data/org.example.quorvalet.encoder.metainfo.xml names (the web site serves
# data/screenshots/): each file is the screenshot variant of its name, cut to the windows.
APPSTREAM_SCREENSHOTS = streaming stats-loudness streaming-outputs alarm
appstream-screenshots: build
	@for variant in $(APPSTREAM_SCREENSHOTS); do \
	  BUILD_DIR=$(BUILD_DIR) SCREENSHOT_VARIANT=$$variant SCREENSHOT_CROP=1 \
	    ./scripts/screenshot.sh data/screenshots/$$variant.png || exit 1; \
	done

# Open-ended: new inputs found are kept in build-fuzz/fuzz-corpus and used by the next run.
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./scripts/fuzz.sh open

# Races between the engine's threads: every engine test under ThreadSanitizer.
tsan: deps
	@JOBS=$(JOBS) ./scripts/tsan.sh

clean:
	rm -rf $(BUILD_DIR)
