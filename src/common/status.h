// Failure values shared by every native module.
//
// A failure is an error code: a short snake_case text, optionally followed by
// ": " and a detail. Codes are returned by value and never thrown across a
// command boundary; the page receives the text unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvane {

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string code) { return Status(std::move(code)); }

  bool ok() const { return !code_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error code; empty for ok.
  const std::string& code() const {
    static const std::string kEmpty;
    return code_ ? *code_ : kEmpty;
  }

 private:
  explicit Status(std::string code) : code_(std::move(code)) {}
  std::optional<std::string> code_;
};

// A value or an error code.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status error) : v_(std::move(error)) {}  // NOLINT
  static Result Error(std::string code) { return Result(Status::Error(std::move(code))); }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& code() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<Status>(v_).code();
  }
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace orvane
