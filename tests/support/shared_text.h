// A stream buffer the code under test writes to on one thread while the test reads it on
// another: what RunCli writes to its error stream, readable while it runs.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

namespace qv::test {

class SharedText : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      std::lock_guard lock(mutex_);
      text_ += traits_type::to_char_type(c);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace qv::test
