// The sound server's client library, loaded when a sound server is first asked for (listing
// its sources, capturing from one) rather than with the program. The library pulls in a long
// chain (X11 and XCB, libsystemd, libgcrypt, libsndfile with its FLAC, Vorbis and MP3 codecs,
// D-Bus): about 2.7 MB of a headless encoder's resident memory that one capturing from an ALSA
// card directly never needs. The functions are the real library's, taken by name from the
// version this program was built against.
#pragma once

#include <pulse/pulseaudio.h>

namespace qv {

// Every client-library function the sound server back end calls, with the library's own
// signatures.
#define QV_PULSE_FUNCTIONS(X)           \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_server_info)         \
  X(pa_context_get_source_info_list)    \
  X(pa_context_get_state)               \
  X(pa_context_new)                     \
  X(pa_context_unref)                   \
  X(pa_frame_size)                      \
  X(pa_mainloop_dispatch)               \
  X(pa_mainloop_free)                   \
  X(pa_mainloop_get_api)                \
  X(pa_mainloop_new)                    \
  X(pa_mainloop_poll)                   \
  X(pa_mainloop_prepare)                \
  X(pa_mainloop_wakeup)                 \
  X(pa_operation_cancel)                \
  X(pa_operation_get_state)             \
  X(pa_operation_unref)                 \
  X(pa_sample_spec_valid)               \
  X(pa_stream_connect_record)           \
  X(pa_stream_cork)                     \
  X(pa_stream_disconnect)               \
  X(pa_stream_drop)                     \
  X(pa_stream_get_state)                \
  X(pa_stream_new)                      \
  X(pa_stream_peek)                     \
  X(pa_stream_readable_size)            \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_unref)

struct PulseLibrary {
#define QV_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  QV_PULSE_FUNCTIONS(QV_PULSE_MEMBER)
#undef QV_PULSE_MEMBER
};

// The library's soname for the interface the headers describe.
inline constexpr const char* kPulseSoname = "libpulse.so.0";

// Loads the library on the first call (from any thread; later calls return the same table) and
// keeps it loaded to the end. Null when it cannot be loaded or lacks one of the functions: then
// no sound server can be reached, as when none runs.
const PulseLibrary* LoadPulse();

// The loaded table, for code that only runs once a connection exists (which needed LoadPulse).
inline const PulseLibrary& Pulse() { return *LoadPulse(); }

}  // namespace qv
