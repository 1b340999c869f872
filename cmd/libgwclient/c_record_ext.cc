#include "cmd/libgwclient/c_record_ext.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/base/no_destroy.h"

namespace gw::capi {
namespace {

// One extension per entry of the array.
using ArrayExt = std::vector<StatusEntryExt>;

// Records live until their release, which may come from any thread at any
// time, including while the process exits: the table is never destroyed.
struct Table {
  std::mutex mu;  // guards arrays and clients
  // By the array's first byte, so that an entry's address finds its array.
  std::map<uintptr_t, ArrayExt> arrays;
  std::unordered_map<const GWClientStatus_t*, std::optional<std::string>> clients;
};

Table& table() {
  static base::NoDestroy<Table> t;
  return *t;
}

uintptr_t AddressOf(const GWStatus_t* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

void RememberStatusArray(const GWStatus_t* array, std::vector<StatusEntryExt> entries) {
  // No entry of an empty array can be asked about.
  if (!array || entries.empty()) return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.arrays.insert_or_assign(AddressOf(array), std::move(entries));
}

void ForgetStatusArray(const GWStatus_t* array) {
  if (!array) return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.arrays.erase(AddressOf(array));
}

bool StatusEntryReason(const GWStatus_t* entry, const char** reason, int* failureKind) {
  if (!entry) return false;
  Table& t = table();
  const uintptr_t at = AddressOf(entry);
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.arrays.upper_bound(at);
  if (it == t.arrays.begin()) return false;
  --it;
  const uintptr_t offset = at - it->first;
  if (offset % sizeof(GWStatus_t) != 0) return false;
  const size_t i = offset / sizeof(GWStatus_t);
  if (i >= it->second.size()) return false;
  const StatusEntryExt& e = it->second[i];
  *reason = e.reason ? e.reason->c_str() : nullptr;
  *failureKind = e.failureKind;
  return true;
}

void RememberClientStatus(const GWClientStatus_t* status, const std::string& proxyAddress) {
  Table& t = table();
  std::optional<std::string> address;
  if (!proxyAddress.empty()) address = proxyAddress;
  std::lock_guard<std::mutex> lock(t.mu);
  t.clients.insert_or_assign(status, std::move(address));
}

void ForgetClientStatus(const GWClientStatus_t* status) {
  if (!status) return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.clients.erase(status);
}

bool ClientStatusProxyAddress(const GWClientStatus_t* status, const char** proxyAddress) {
  if (!status) return false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.clients.find(status);
  if (it == t.clients.end()) return false;
  *proxyAddress = it->second ? it->second->c_str() : nullptr;
  return true;
}

}  // namespace gw::capi
