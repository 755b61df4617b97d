#include "capture/pulse_library.h"

#include <dlfcn.h>

namespace qv {

const PulseLibrary* LoadPulse() {
  // Loaded once; never unloaded (the ALSA plugin for the sound server may map the same library,
  // and the client library keeps threads and process-wide state of its own).
  static const PulseLibrary* const library = []() -> const PulseLibrary* {
    void* handle = ::dlopen(kPulseSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static PulseLibrary table;
    bool complete = true;
#define QV_PULSE_LOAD(name)                                                 \
  table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  complete = complete && table.name != nullptr;
    QV_PULSE_FUNCTIONS(QV_PULSE_LOAD)
#undef QV_PULSE_LOAD
    return complete ? &table : nullptr;
  }();
  return library;
}

}  // namespace qv
