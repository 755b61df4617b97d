#!/usr/bin/env bash
# Builds the engine and its tests with ThreadSanitizer in a build directory of their own and
# runs them (platform, capture, encoder, sink, recording, http, rtp, serve, session, metadata).
# Any report stops the test that made it.
#
# GLib, GStreamer and the sound server's client library are not built with ThreadSanitizer, and
# GLib's mutexes wait on futexes of their own: what those libraries order between threads is
# invisible to it. Two settings keep their memory traffic out of the reports instead of a list
# of suppressions: ignore_noninstrumented_modules (allocations and copies made inside those
# libraries are not tracked) and G_SLICE=always-malloc (GLib's slice allocator would hand a
# block from one thread's cache to another's behind TSan's back). Every access of our own code
# is still checked.
#
# TSAN_BUILD_DIR (default build-tsan), JOBS (default nproc); arguments go to ctest
# (e.g. -R RtspServer), except a first argument --build-only, which stops after the build.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${TSAN_BUILD_DIR:-build-tsan}"
JOBS="${JOBS:-$(nproc)}"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_ENGINE_ONLY=ON -DQV_TSAN=ON -DQV_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
if [ "${1:-}" = --build-only ]; then
  exit 0
fi
cd "$BUILD"
export G_SLICE=always-malloc
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1"
ctest --output-on-failure -j "$JOBS" --timeout 900 "$@"
