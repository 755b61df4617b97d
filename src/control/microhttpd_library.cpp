#include "control/microhttpd_library.h"

#include "platform/shared_library.h"

namespace qv {

const MicroHttpdLibrary* LoadMicroHttpd() {
  // Loaded once and never unloaded: a server's threads may still be ending inside it.
  static const MicroHttpdLibrary* const library = []() -> const MicroHttpdLibrary* {
    SharedLibrary microhttpd(kMicroHttpdSoname);
    if (!microhttpd) return nullptr;
    static MicroHttpdLibrary table;
    bool complete = true;
#define QV_MICROHTTPD_LOAD(name) complete = microhttpd.Find(table.name, #name) && complete;
    QV_MICROHTTPD_FUNCTIONS(QV_MICROHTTPD_LOAD)
#undef QV_MICROHTTPD_LOAD
    microhttpd.KeepLoaded();
    return complete ? &table : nullptr;
  }();
  return library;
}

}  // namespace qv
