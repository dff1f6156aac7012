// Result<T>: a value or an Error (like std::expected, which g++ 12 lacks).
//
//   Result<int> parse(...);
//   auto r = parse(x);
//   if (!r) return r.error();
//   use(*r);
//
// A Result built from an empty Error is a programming fault; it is turned
// into an internal error text rather than a value-less "success".
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/base/errors.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(implicit)
    if (!err_) err_ = NewError("internal error: empty error in result");
  }
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT(implicit)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base
