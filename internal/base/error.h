// Error values of the engine. Engine operations never throw: they return an
// `Err` beside their results. A null `Err` means success.
#pragma once

#include <memory>
#include <string>

namespace gw {

// One error. Implementations are immutable once built, so an error may be
// shared between threads and kept as long as anyone holds it.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text of the error, including the texts of what it wraps.
  virtual std::string Text() const = 0;
  // The error this one wraps, or null.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }
};

using Err = std::shared_ptr<const ErrorValue>;

// A plain error that carries only a text.
Err NewErr(std::string text);
// The formats Errorf takes are those of the C library the engine is built
// with; mingw's C++ builds use its C99 printf, which its own macro names.
#ifdef __MINGW_PRINTF_FORMAT
#define GW_PRINTF_LIKE(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define GW_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif

// A plain error built from a printf-style format.
Err Errorf(const char* fmt, ...) GW_PRINTF_LIKE(1, 2);
// An error with its own text that wraps `inner`; its text is "text: inner".
Err WrapErr(std::string text, Err inner);

// The text of `e`, or "" for no error.
std::string ErrText(const Err& e);

// True when `e` or any error it wraps is the very object `target`
// (sentinel errors are compared by identity).
bool ErrIs(const Err& e, const Err& target);

// The first error in the chain of `e` of dynamic type T, or null.
template <class T>
const T* ErrAs(const Err& e) {
  for (Err cur = e; cur; cur = cur->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(cur.get())) return t;
  }
  return nullptr;
}

// An error raised by an operating-system call: "op: <strerror>".
class SysError : public ErrorValue {
 public:
  SysError(std::string op, int errnum);
  std::string Text() const override;
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  int errnum_;
};

Err MakeSysErr(std::string op, int errnum);

}  // namespace gw
