#include "platform/shared_library.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace qv {
namespace {

// libm is part of every C library install; cos is in it.
constexpr const char* kMath = "libm.so.6";

TEST(SharedLibrary, LooksUpTypedSymbolsAndSaysWhatFailed) {
  struct Row {
    const char* library;
    const char* symbol;
    bool opens;
    bool found;
    const char* errorNames;  // what the error text names; empty: no error
  };
  const Row rows[] = {
      {kMath, "cos", true, true, ""},
      {kMath, "qv_no_such_symbol", true, false, "qv_no_such_symbol"},
      {"libqv-no-such-library.so.0", "cos", false, false, "libqv-no-such-library.so.0"},
      {"/nonexistent/folder/libm.so.6", "cos", false, false, "/nonexistent/folder/libm.so.6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.library) + " " + row.symbol);
    SharedLibrary library(row.library);
    EXPECT_EQ(library.loaded(), row.opens);
    EXPECT_EQ(static_cast<bool>(library), row.opens);
    using Cos = double(double);
    Cos* function = library.Symbol<Cos>(row.symbol);
    EXPECT_EQ(function != nullptr, row.found);
    if (function != nullptr) {
      EXPECT_DOUBLE_EQ(function(0.0), 1.0);
    }
    if (*row.errorNames == '\0') {
      EXPECT_EQ(library.error(), "");
    } else {
      EXPECT_NE(library.error().find(row.errorNames), std::string::npos) << library.error();
    }
  }
}

TEST(SharedLibrary, FindFillsATablePointerOfTheFunctionsOwnType) {
  SharedLibrary library(kMath);
  ASSERT_TRUE(library) << library.error();
  double (*cosine)(double) = nullptr;
  double (*missing)(double) = &::cos;
  EXPECT_TRUE(library.Find(cosine, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_FALSE(library.Find(missing, "qv_no_such_symbol"));
  EXPECT_EQ(missing, nullptr);
  // A later lookup that succeeds leaves the failure's text as it was.
  EXPECT_TRUE(library.Find(cosine, "sin"));
  EXPECT_NE(library.error().find("qv_no_such_symbol"), std::string::npos);
}

// Whether a library is mapped into this process now, without loading it.
bool Mapped(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(SharedLibrary, ClosesWhenItGoesUnlessKeptLoaded) {
  // A library nothing else in this program maps (libxcrypt: present on every Debian system).
  constexpr const char* kLoner = "libcrypt.so.1";
  ASSERT_FALSE(Mapped(kLoner));
  {
    SharedLibrary library(kLoner);
    ASSERT_TRUE(library) << library.error();
    EXPECT_TRUE(Mapped(kLoner));
    SharedLibrary moved = std::move(library);
    EXPECT_FALSE(library.loaded());
    EXPECT_TRUE(moved.loaded());
  }
  EXPECT_FALSE(Mapped(kLoner));

  SharedLibrary kept(kLoner);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_NE(kept.Symbol<void>("crypt"), nullptr);
  kept.KeepLoaded();
  EXPECT_FALSE(kept.loaded());
  EXPECT_TRUE(Mapped(kLoner));
}

}  // namespace
}  // namespace qv
