#include "platform/shared_library.h"

#include <dlfcn.h>

namespace qv {

SharedLibrary::SharedLibrary(const char* nameOrPath) {
  handle_ = ::dlopen(nameOrPath, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = ::dlerror();
    error_ = text != nullptr ? text : nameOrPath;
  }
}

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

void* SharedLibrary::Address(const char* name) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();  // clears an earlier failure's text, so what follows is this lookup's
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* text = ::dlerror();
    // No text: the symbol is there with a null value (an IFUNC may give one), no use either.
    error_ = text != nullptr ? std::string(text) : std::string(name) + ": null address";
  }
  return address;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace qv
