// What kind of failure an error stands for, decided where the failure
// happens and carried by the error itself, so that layers above (fail-over,
// the C interface) act on the kind instead of reading texts or the types of
// the wire format. Depends only on base: the connection layer, the selection
// and the C interface all include it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace gw::gwclient {

enum class FailureKind : int {
  // No layer said: an error from outside the gateway layers, or one built
  // before it reached them.
  Unclassified = 0,
  // The gateway answered and refused: an error answer, or a tunnel answer
  // with an authentication or connect error. It is up; another gateway would
  // answer the same request no better.
  GatewayRefused,
  // No usable answer: the connection, the TLS handshake (short of the
  // certificate check), a write or read, or a time-out failed.
  GatewayUnreachable,
  // The gateway's certificate or name did not verify.
  VerificationFailed,
  // Cut short on purpose: the gateway's operations were cancelled, or the
  // caller's token was.
  Cancelled,
};

// "unclassified", "gateway refused", ... for logs and tests.
constexpr const char* String(FailureKind kind) {
  switch (kind) {
    case FailureKind::Unclassified:
      return "unclassified";
    case FailureKind::GatewayRefused:
      return "gateway refused";
    case FailureKind::GatewayUnreachable:
      return "gateway unreachable";
    case FailureKind::VerificationFailed:
      return "verification failed";
    case FailureKind::Cancelled:
      return "cancelled";
  }
  return "unclassified";
}

// An error that gives `cause` a kind. Its text is exactly the cause's, and it
// unwraps to the cause, so wrapping changes nothing a reader of texts or of
// the chain sees.
class KindedError final : public ErrorValue {
 public:
  KindedError(FailureKind kind, Err cause) : Kind(kind), Cause(std::move(cause)) {}
  std::string Text() const override { return ErrText(Cause); }
  Err Unwrap() const override { return Cause; }

  const FailureKind Kind;
  const Err Cause;
};

// `cause` with `kind`; null stays null (no failure has no kind).
inline Err WithKind(FailureKind kind, Err cause) {
  if (!cause) return nullptr;
  return std::make_shared<const KindedError>(kind, std::move(cause));
}

// The kind closest to the outside of `e`'s chain: a layer that re-decides
// the kind of a failure it passes on wins over the one below it.
// Unclassified when no layer gave one, and for no error.
inline FailureKind KindOf(const Err& e) {
  if (const auto* k = ErrAs<KindedError>(e)) return k->Kind;
  return FailureKind::Unclassified;
}

}  // namespace gw::gwclient
