#include "capture/pulse_library.h"

#include "platform/shared_library.h"

namespace qv {

const PulseLibrary* LoadPulse() {
  // Loaded once; never unloaded (the ALSA plugin for the sound server may map the same library,
  // and the client library keeps threads and process-wide state of its own).
  static const PulseLibrary* const library = []() -> const PulseLibrary* {
    SharedLibrary pulse(kPulseSoname);
    if (!pulse) return nullptr;
    static PulseLibrary table;
    bool complete = true;
#define QV_PULSE_LOAD(name) complete = pulse.Find(table.name, #name) && complete;
    QV_PULSE_FUNCTIONS(QV_PULSE_LOAD)
#undef QV_PULSE_LOAD
    pulse.KeepLoaded();
    return complete ? &table : nullptr;
  }();
  return library;
}

}  // namespace qv
