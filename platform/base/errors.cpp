#include "platform/base/errors.h"

#include <cstring>

namespace base {

std::string TextError::Text() const {
  if (!join_) return msg_;
  return msg_ + ": " + (cause_ ? cause_->Text() : std::string("<nil>"));
}

Error NewError(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text), nullptr, false));
}

Error Wrap(std::string context, const Error& cause) {
  return Error(std::make_shared<TextError>(std::move(context), cause.impl(), true));
}

Error WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<TextError>(std::move(text), cause.impl(), false));
}

namespace errors {

Error Sentinel(std::string text) { return NewError(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const ErrorImpl* t = target.impl().get();
  for (auto cur = err.impl(); cur; cur = cur->Cause()) {
    if (cur.get() == t || cur->Matches(t)) return true;
  }
  return false;
}

Error Root(const Error& err) {
  auto cur = err.impl();
  while (cur && cur->Cause()) cur = cur->Cause();
  return Error(cur);
}

}  // namespace errors

const Error& ErrClosed() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("use of closed network connection"));
  return *e;
}
const Error& ErrTimeout() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("i/o timeout"));
  return *e;
}
const Error& ErrEOF() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("EOF"));
  return *e;
}
const Error& ErrUnexpectedEOF() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("unexpected EOF"));
  return *e;
}
const Error& ErrCanceled() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("context canceled"));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("context deadline exceeded"));
  return *e;
}
const Error& ErrUnsupported() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const Error* e = new Error(errors::Sentinel("unsupported operation"));
  return *e;
}

bool IsTimeout(const Error& err) {
  return errors::Is(err, ErrTimeout()) || errors::Is(err, ErrDeadlineExceeded());
}

std::string SysError::Text() const {
  char buf[128];
  const char* s = strerror_r(code_, buf, sizeof buf);
  std::string t = op_.empty() ? std::string() : op_ + ": ";
  // Lower-case the first letter, as the system's error texts read.
  std::string msg = s ? s : "unknown error";
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = char(msg[0] - 'A' + 'a');
  return t + msg;
}

bool SysError::Matches(const ErrorImpl* target) const {
  if (code_ == ETIMEDOUT) return target == ErrTimeout().impl().get();
  return false;
}

Error SysErr(std::string op, int code) { return Error(std::make_shared<SysError>(std::move(op), code)); }

}  // namespace base
