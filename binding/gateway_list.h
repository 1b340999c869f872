// The gateway list of testGateways and connectGateways (the methods are
// defined in gateway_list.cc).
#pragma once

#include <napi.h>

#include <string>
#include <vector>

#include "binding/c_records.h"

namespace gwbind {

// One gateway of a list, as read from JavaScript.
struct GatewayEntry {
  std::string name;
  std::string address;
};

// Reads every element of `gateways` (name defaulting to "gateway://" +
// address). False when an element was bad; its TypeError is pending.
bool ReadGatewayList(Napi::Array gateways, std::vector<GatewayEntry>& entries);

// The C view of `entries`; the strings stay owned by `entries`.
std::vector<GWClient_GWConnOpts_t> GatewayConnOpts(std::vector<GatewayEntry>& entries);

}  // namespace gwbind
