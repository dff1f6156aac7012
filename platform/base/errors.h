// Errors as values.
//
// `Error` is a cheap, immutable handle: empty means "no error".  Every error
// has a text and may carry a cause; the chain of causes is walked by
// `errors::Is` (identity of sentinels) and `errors::As<T>` (typed errors).
//
//   Error e = Wrap("failed to parse", cause);  // text "failed to parse: <cause>"
//   if (errors::Is(e, ErrClosed())) ...
//   if (auto* p = errors::As<MyError>(e)) ...
//
// Sentinels are created once (`errors::Sentinel("text")`) and compared by
// identity, never by text.  Typed errors derive from `ErrorImpl`.
//
// Thread-safety: Error handles may be copied and read from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// The body of an error.  Subclass it for typed errors; override `Text` when
// the text is computed, `Cause` when the error wraps another one.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual std::shared_ptr<const ErrorImpl> Cause() const { return nullptr; }
  // Optional extra link for errors that match a sentinel without wrapping it
  // (an error that stands for a sentinel).  Default: no match.
  virtual bool Matches(const ErrorImpl* /*target*/) const { return false; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The full text ("context: cause: ..."); "<nil>" for the empty error.
  std::string Text() const { return impl_ ? impl_->Text() : std::string("<nil>"); }
  // The direct cause, or the empty error.
  Error Cause() const { return impl_ ? Error(impl_->Cause()) : Error(); }
  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

  // Identity comparison (same error object).  Use errors::Is for chains.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a fixed text and an optional cause.  When `wraps` is
// set, the text is "<msg>: <cause text>".
class TextError : public ErrorImpl {
 public:
  TextError(std::string msg, std::shared_ptr<const ErrorImpl> cause, bool joinCause)
      : msg_(std::move(msg)), cause_(std::move(cause)), join_(joinCause) {}
  std::string Text() const override;
  std::shared_ptr<const ErrorImpl> Cause() const override { return cause_; }
  const std::string& Message() const { return msg_; }

 private:
  std::string msg_;
  std::shared_ptr<const ErrorImpl> cause_;
  bool join_;
};

// An error with the given text and no cause.
Error NewError(std::string text);

// Formats like fmt::format; no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping `cause` retrievable.  Wrapping the empty error
// gives an error whose text is just the context followed by ": <nil>", as the
// formatted form would; callers normally wrap only real errors.
Error Wrap(std::string context, const Error& cause);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// An error whose text is exactly `text` but which keeps `cause` in its
// chain (for formats where %w is not at the end, e.g. "x %w y").
Error WithCause(std::string text, const Error& cause);

namespace errors {

// A sentinel: an error compared by identity.
Error Sentinel(std::string text);

// True if `err` or any error in its cause chain is `target` (by identity) or
// says it matches it.
bool Is(const Error& err, const Error& target);

// The first error in the chain whose body is of type T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorImpl, T>);
  for (auto cur = err.impl(); cur; cur = cur->Cause()) {
    if (auto* p = dynamic_cast<const T*>(cur.get())) return p;
  }
  return nullptr;
}

// The first error in the chain whose body is of type T, as a handle.
template <typename T>
Error AsError(const Error& err) {
  for (auto cur = err.impl(); cur; cur = cur->Cause()) {
    if (dynamic_cast<const T*>(cur.get())) return Error(cur);
  }
  return Error();
}

// The innermost cause.
Error Root(const Error& err);

}  // namespace errors

// Well-known sentinels of the runtime kit.
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrUnsupported();       // "unsupported operation": the shared unsupported marker

// True for errors that are time-outs (ErrTimeout or ErrDeadlineExceeded in
// the chain).
bool IsTimeout(const Error& err);

// An error for an OS error number (errno), with the system's text.  It keeps
// the number, retrievable with `errors::As<SysError>`.
class SysError : public ErrorImpl {
 public:
  SysError(std::string op, int code) : op_(std::move(op)), code_(code) {}
  std::string Text() const override;
  bool Matches(const ErrorImpl* target) const override;
  int code() const { return code_; }
  const std::string& op() const { return op_; }

 private:
  std::string op_;
  int code_;
};
Error SysErr(std::string op, int code);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
