// libmicrohttpd, loaded when a control port first starts rather than with the program: Debian
// builds it with HTTPS support, so linking it would map GnuTLS (and what that pulls in) into
// every headless encoder, also those that never open a control port. The functions are the real
// library's, taken by name from the version this program was built against.
#pragma once

#include <microhttpd.h>

namespace qv {

// Every libmicrohttpd function the control server calls, with the library's own signatures.
#define QV_MICROHTTPD_FUNCTIONS(X)   \
  X(MHD_add_response_header)         \
  X(MHD_create_response_from_buffer) \
  X(MHD_create_response_from_callback) \
  X(MHD_destroy_response)            \
  X(MHD_get_connection_info)         \
  X(MHD_lookup_connection_value)     \
  X(MHD_queue_response)              \
  X(MHD_start_daemon)                \
  X(MHD_stop_daemon)

struct MicroHttpdLibrary {
#define QV_MICROHTTPD_MEMBER(name) decltype(&::name) name = nullptr;
  QV_MICROHTTPD_FUNCTIONS(QV_MICROHTTPD_MEMBER)
#undef QV_MICROHTTPD_MEMBER
};

// The soname of the interface the headers describe (libmicrohttpd 0.9.x).
inline constexpr const char* kMicroHttpdSoname = "libmicrohttpd.so.12";

// Loads the library on the first call (from any thread; later calls return the same table) and
// keeps it loaded to the end. Null when it cannot be loaded or lacks one of the functions: then
// no control port can start.
const MicroHttpdLibrary* LoadMicroHttpd();

}  // namespace qv
