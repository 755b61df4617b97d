// GnuTLS, loaded when the first TLS connection is made rather than with the program: the
// library and what it pulls in (p11-kit, GMP, libtasn1, libidn2, libunistring) and the work of
// its constructor then cost memory and start-up time only in a process that streams over
// TLS, while every plain-HTTP, RTSP and multicast encoder runs without them. The functions are
// the real library's, taken by name from the version this program was built against.
#pragma once

#include <gnutls/gnutls.h>

namespace qv {

// Every GnuTLS function TlsConnection calls, with the library's own signatures.
#define QV_GNUTLS_FUNCTIONS(X)                     \
  X(gnutls_alert_send_appropriate)                 \
  X(gnutls_bye)                                    \
  X(gnutls_certificate_allocate_credentials)       \
  X(gnutls_certificate_free_credentials)           \
  X(gnutls_certificate_set_x509_system_trust)      \
  X(gnutls_certificate_set_x509_trust_file)        \
  X(gnutls_credentials_set)                        \
  X(gnutls_deinit)                                 \
  X(gnutls_error_is_fatal)                         \
  X(gnutls_handshake)                              \
  X(gnutls_init)                                   \
  X(gnutls_record_get_direction)                   \
  X(gnutls_record_recv)                            \
  X(gnutls_record_send)                            \
  X(gnutls_server_name_set)                        \
  X(gnutls_session_set_verify_cert)                \
  X(gnutls_set_default_priority)                   \
  X(gnutls_transport_set_int2)

struct GnuTlsLibrary {
#define QV_GNUTLS_MEMBER(name) decltype(&::name) name = nullptr;
  QV_GNUTLS_FUNCTIONS(QV_GNUTLS_MEMBER)
#undef QV_GNUTLS_MEMBER
};

// The library's soname for the interface the headers describe (GnuTLS 3.4 and later).
inline constexpr const char* kGnuTlsSoname = "libgnutls.so.30";

// Loads the library on the first call (from any thread; later calls return the same table) and
// keeps it loaded to the end. Null when it cannot be loaded or lacks one of the functions:
// then no TLS connection can be made, and nothing falls back to clear text.
const GnuTlsLibrary* LoadGnuTls();

}  // namespace qv
