#include "internal/base/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/sys_error_text.h"

namespace gw {
namespace {

class PlainError : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string text, Err inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  // Nested wraps read outermost first: "a" around "b" around "c" gives "a: b: c". With a null
  // inner there is no trailing colon.
  std::string Text() const override { return inner_ ? text_ + ": " + inner_->Text() : text_; }
  Err Unwrap() const override { return inner_; }

 private:
  std::string text_;
  Err inner_;
};

}  // namespace

Err NewErr(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Err Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up ap, so the pass that writes needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  // n excludes the terminator, hence the extra byte in the buffer. An empty result or a negative
  // n, meaning a formatting failure, yields an error with empty text.
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return NewErr(std::move(out));
}

Err WrapErr(std::string text, Err inner) {
  return std::make_shared<WrappedError>(std::move(text), std::move(inner));
}

std::string ErrText(const Err& e) { return e ? e->Text() : std::string(); }

bool ErrIs(const Err& e, const Err& target) {
  // A null target matches only a null error.
  if (!target) return !e;
  for (Err cur = e; cur; cur = cur->Unwrap()) {
    // Pointers are compared, so two NewErr results with the same text do not match each other.
    if (cur.get() == target.get()) return true;
  }
  return false;
}

SysError::SysError(std::string op, int errnum) : op_(std::move(op)), errnum_(errnum) {}

std::string SysError::Text() const {
  std::string m = base::os::SysErrorText(errnum_);
  // Messages read like the rest of the engine's: lower case first letter.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return op_.empty() ? m : op_ + ": " + m;
}

Err MakeSysErr(std::string op, int errnum) {
  return std::make_shared<SysError>(std::move(op), errnum);
}

}  // namespace gw
