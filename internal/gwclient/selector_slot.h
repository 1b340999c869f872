// The gateway selector of one engine client while it is connected, shared
// by the gateway session (which sets and clears it) and the proxy service
// (whose routes and spares follow it). Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "internal/gwclient/gwselect/gateway-select.h"

namespace gw::gwclient {

class SelectorSlot {
 public:
  using SelectorPtr = std::shared_ptr<gwselect::GatewaySelector>;

  // The selector, or null while not connected.
  SelectorPtr Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sel_;
  }
  // Sets `sel` when the slot is empty; false (nothing changed) otherwise.
  bool SetIfEmpty(SelectorPtr sel) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sel_) return false;
    sel_ = std::move(sel);
    return true;
  }
  // Empties the slot; returns what it held.
  SelectorPtr Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(sel_, nullptr);
  }
  // Empties the slot if it still holds `sel`.
  void ClearIf(const SelectorPtr& sel) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sel_ == sel) sel_.reset();
  }

 private:
  mutable std::mutex mu_;  // guards sel_
  SelectorPtr sel_;
};

}  // namespace gw::gwclient
