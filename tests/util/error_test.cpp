/*
 * Checks the text that an error and its causes turn into, and how a Result carries a value or an
 * error. Each context() call wraps the error it is given, so the context added last is printed
 * first and the original error last.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

using quillet::util::Error;
using quillet::util::Result;

TEST(ErrorReport, NoCauseIsOneLine) { EXPECT_EQ(Error("读取失败").report(), "Error: 读取失败\n"); }

TEST(ErrorReport, OneCauseIndentedByFour) {
  Error e("房主节点异常退出", Error("Endpoint accept 循环意外结束"));
  EXPECT_EQ(e.report(), "Error: 房主节点异常退出\n\nCaused by:\n    Endpoint accept 循环意外结束\n");
}

TEST(ErrorReport, SeveralCausesNumberedInFiveColumns) {
  Error e = Error("c").context("b").context("a");
  EXPECT_EQ(e.report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(ErrorReport, MultiLineCausesContinueIndented) {
  EXPECT_EQ(Error("top", Error("x\ny")).report(), "Error: top\n\nCaused by:\n    x\n    y\n");
  // The number takes five columns and ": " two more, so the second line of cause 1 starts after
  // seven blanks, under the "c".
  EXPECT_EQ(Error("c\nd").context("b").context("a").report(),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
}

TEST(ErrorFormat, AlternateJoinsChain) {
  Error e = Error("c").context("b").context("a");
  EXPECT_EQ(fmt::format("{}", e), "a");
  EXPECT_EQ(fmt::format("{:#}", e), "a: b: c");
}

TEST(ResultTest, ValueErrorAndContext) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("inner");
  // The context is put around the error held inside the Result, and the wrapped Result is assigned
  // back.
  bad = std::move(bad).context("outer");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "outer: inner");
  Result<void> v;
  EXPECT_TRUE(v);
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}
