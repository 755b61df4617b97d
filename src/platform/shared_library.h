// Owner of a shared library opened at run time (dlopen): the libraries only some streams need
// are opened the first time one needs them, not linked into the program. Move-only; closes the
// library when it goes, unless told to keep it loaded (most of them must stay: their
// constructors set up process-wide state, GLib's types cannot be unloaded).
#pragma once

#include <string>
#include <utility>

namespace qv {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  // Opens a library by soname (searched where the dynamic linker searches) or by path. Every
  // symbol is bound now, so a library that cannot work fails here and not at a first call, and
  // none of its symbols becomes visible to libraries opened later.
  explicit SharedLibrary(const char* nameOrPath);
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  explicit operator bool() const { return loaded(); }

  // The dynamic linker's text for the last failure: the open, or the latest symbol not found.
  // Empty when nothing failed.
  const std::string& error() const { return error_; }

  // A symbol of the library as what it is, e.g. Symbol<decltype(::pa_context_new)>("pa_context_new")
  // for a function. Null when the library is not loaded or lacks the symbol.
  template <typename T>
  T* Symbol(const char* name) {
    return reinterpret_cast<T*>(Address(name));
  }

  // Looks up a function into a table's pointer of the function's own type; whether it was found.
  template <typename Fn>
  bool Find(Fn*& target, const char* name) {
    target = Symbol<Fn>(name);
    return target != nullptr;
  }

  // Gives the handle up without closing it: the library stays loaded to the end of the process,
  // and what was looked up in it stays valid.
  void KeepLoaded() { handle_ = nullptr; }

 private:
  void* Address(const char* name);
  void Close();

  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace qv
