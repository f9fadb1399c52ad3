#pragma once
// Errors are values. An Error is either empty (no error) or carries a message and,
// when it wraps another error, that cause: Wrap("dial 1.2.3.4:443", cause) reads
// "dial 1.2.3.4:443: <cause message>" and keeps the cause reachable.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // An error from the operating system: "<op>: <strerror in lower case>", as in
  // "open /etc/x.yaml: no such file or directory". The errno stays as Code().
  static Error FromErrno(std::string_view op, int errnum);
  static Error WithCode(std::string message, std::error_code code);
  // "<prefix>: <cause>"; an empty cause gives an empty result.
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& Message() const;
  // The wrapped error, or an empty Error.
  Error Cause() const;
  // The first code found walking from this error through its causes.
  std::error_code Code() const;
  bool Is(std::errc e) const { return Code() == std::make_error_code(e); }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // A temporary hands its value out by value, so `for (auto& x : *f())` is safe.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
