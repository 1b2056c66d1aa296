// The entry's final report as it reaches standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "main/app.hpp"

namespace quillet::main {
namespace {

std::string written(const util::Error& error) {
  std::FILE* f = std::tmpfile();
  write_error_report(error, f);
  std::rewind(f);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(written(util::Error("a")), "Error: a\n");
  EXPECT_EQ(written(util::Error("top", util::Error("inner"))), "Error: top\n\nCaused by:\n    inner\n");
  EXPECT_EQ(written(util::Error("top", util::Error("one", util::Error("two")))),
            "Error: top\n\nCaused by:\n    0: one\n    1: two\n");
}

}  // namespace
}  // namespace quillet::main
