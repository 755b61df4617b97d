#include "platform/gnutls_library.h"

#include <dlfcn.h>

namespace qv {

const GnuTlsLibrary* LoadGnuTls() {
  // Loaded once; never unloaded (its constructor set up global state other code may share).
  static const GnuTlsLibrary* const library = []() -> const GnuTlsLibrary* {
    void* handle = ::dlopen(kGnuTlsSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static GnuTlsLibrary table;
    bool complete = true;
#define QV_GNUTLS_LOAD(name)                                                   \
  table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));    \
  complete = complete && table.name != nullptr;
    QV_GNUTLS_FUNCTIONS(QV_GNUTLS_LOAD)
#undef QV_GNUTLS_LOAD
    return complete ? &table : nullptr;
  }();
  return library;
}

}  // namespace qv
