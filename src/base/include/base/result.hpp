#pragma once
// Error and Result: how an operation of any area reports a failure. A
// failure carries a kind the caller can branch on and a text for the user.
// Plain values; safe to copy and move between threads.

#include <string>
#include <utility>
#include <variant>

namespace quillmere::base {

enum class ErrorKind {
  authentication,     // the server rejected the user name and password
  ssh,                // any other SSH protocol failure, host-key refusal included
  timeout,            // the host, or a wait for data, took longer than its bound
  os,                 // other operating-system or network failure
  other,              // anything else
  permission_denied,  // SFTP status 3 (file sessions only)
  too_large,          // a read passed the bound its caller gave
  bad_input,          // what the user gave (a profile's fields) is refused
  login_method,       // nothing given fits the login methods the server accepts
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;
};

// A value or an error. Check ok() (the one way to ask) before value();
// value() on a failure is a bug.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  // By value, so `for (auto& x : f().value())` does not dangle.
  T value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_{};
  bool ok_ = true;
};

}  // namespace quillmere::base
