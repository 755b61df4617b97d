#include "platform/gnutls_library.h"

#include "platform/shared_library.h"

namespace qv {

const GnuTlsLibrary* LoadGnuTls() {
  // Loaded once; never unloaded (its constructor set up global state other code may share).
  static const GnuTlsLibrary* const library = []() -> const GnuTlsLibrary* {
    SharedLibrary gnutls(kGnuTlsSoname);
    if (!gnutls) return nullptr;
    static GnuTlsLibrary table;
    bool complete = true;
#define QV_GNUTLS_LOAD(name) complete = gnutls.Find(table.name, #name) && complete;
    QV_GNUTLS_FUNCTIONS(QV_GNUTLS_LOAD)
#undef QV_GNUTLS_LOAD
    gnutls.KeepLoaded();
    return complete ? &table : nullptr;
  }();
  return library;
}

}  // namespace qv
