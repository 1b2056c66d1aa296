// Error values: a context message with an optional cause, forming a chain.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::util {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Wraps this error as the cause of a new context message.
  [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
  [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Every message from the outermost to the innermost.
  std::vector<std::string> chain() const;
  // "msg: cause: cause" (the alternate form, `{:#}`).
  std::string full() const;
  // The process entry's final report: "Error: msg" and, with causes, "\n\nCaused by:\n" and the causes.
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an error. Result<void> holds only an optional error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Asio's co_spawn needs a default-constructible result; an empty Result reads as an error.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context message above an error; a value passes through.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string message) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(message));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillet::util

// `{}` prints the top message, `{:#}` the whole chain joined by ": ".
template <>
struct fmt::formatter<quillet::util::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const quillet::util::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
