// The option records' layouts by version and their Init functions.
#include "cmd/libgwclient/c_options.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "cmd/libgwclient/c_utils.h"

namespace gw::capi {
namespace {

// Per record: its name in messages, its INIT value and, version 1 first, the
// size of each version's layout: where that version's last member ends. A
// new version appends members, raises the header's VERSION macro and adds
// its size here; the sizes of earlier versions never change, so their
// records are read as the prefix of the current layout.
template <typename T>
struct Layouts;

template <>
struct Layouts<GWClientOptions_t> {
  static constexpr const char* kName = "GWClientOptions_t";
  static constexpr GWClientOptions_t kInit = GWCLIENT_OPTIONS_INIT;
  static constexpr size_t kSizes[] = {offsetof(GWClientOptions_t, logUserData) + sizeof(void*)};
  static_assert(std::size(kSizes) == GWCLIENT_OPTIONS_VERSION);
};

template <>
struct Layouts<GWConnectOptions_t> {
  static constexpr const char* kName = "GWConnectOptions_t";
  static constexpr GWConnectOptions_t kInit = GWCONNECT_OPTIONS_INIT;
  static constexpr size_t kSizes[] = {offsetof(GWConnectOptions_t, failover) + sizeof(int)};
  static_assert(std::size(kSizes) == GWCONNECT_OPTIONS_VERSION);
};

template <>
struct Layouts<GWProxyOptions_t> {
  static constexpr const char* kName = "GWProxyOptions_t";
  static constexpr GWProxyOptions_t kInit = GWPROXY_OPTIONS_INIT;
  static constexpr size_t kSizes[] = {offsetof(GWProxyOptions_t, earlyReply) + sizeof(int)};
  static_assert(std::size(kSizes) == GWPROXY_OPTIONS_VERSION);
};

// The current version's layout covers the whole record, but for padding at
// its end: a member added without a new version fails here, as a rule.
template <typename T>
constexpr bool CoversRecord() {
  constexpr size_t last = std::size(Layouts<T>::kSizes) - 1;
  return Layouts<T>::kSizes[last] <= sizeof(T) && sizeof(T) - Layouts<T>::kSizes[last] < alignof(T);
}
static_assert(CoversRecord<GWClientOptions_t>());
static_assert(CoversRecord<GWConnectOptions_t>());
static_assert(CoversRecord<GWProxyOptions_t>());

template <typename T>
constexpr unsigned kCurrent = static_cast<unsigned>(std::size(Layouts<T>::kSizes));

template <typename T>
constexpr bool Known(unsigned version) {
  return version >= 1 && version <= kCurrent<T>;
}

template <typename T>
bool Read(const T* in, T* out, GWClientErr_t** err) {
  using L = Layouts<T>;
  if (!in) {
    if (err) *err = makeGWClient_Error(GWCLIENT_BAD_ARGS, std::string(L::kName) + " can't be NULL");
    return false;
  }
  const unsigned version = in->version;
  if (!Known<T>(version)) {
    std::string known = kCurrent<T> == 1 ? "1" : "1 to " + std::to_string(kCurrent<T>);
    if (err)
      *err = makeGWClient_Error(GWCLIENT_BAD_ARGS, "unknown " + std::string(L::kName) +
                                                       " version " + std::to_string(version) +
                                                       " (known: " + known + ")");
    return false;
  }
  *out = L::kInit;
  std::memcpy(static_cast<void*>(out), in, L::kSizes[version - 1]);
  out->version = kCurrent<T>;
  return true;
}

template <typename T>
int Init(T* opts, unsigned version) {
  if (!opts || !Known<T>(version)) return GWCLIENT_BAD_ARGS;
  // Only the members of that version: the caller's record may be no larger.
  std::memcpy(static_cast<void*>(opts), &Layouts<T>::kInit, Layouts<T>::kSizes[version - 1]);
  opts->version = version;
  return 0;
}

}  // namespace

bool ReadOptions(const GWClientOptions_t* in, GWClientOptions_t* out, GWClientErr_t** err) {
  return Read(in, out, err);
}
bool ReadOptions(const GWConnectOptions_t* in, GWConnectOptions_t* out, GWClientErr_t** err) {
  return Read(in, out, err);
}
bool ReadOptions(const GWProxyOptions_t* in, GWProxyOptions_t* out, GWClientErr_t** err) {
  return Read(in, out, err);
}

}  // namespace gw::capi

extern "C" {

int GWClient_InitClientOptions(GWClientOptions_t* opts, unsigned int version) {
  return gw::capi::Init(opts, version);
}

int GWClient_InitConnectOptions(GWConnectOptions_t* opts, unsigned int version) {
  return gw::capi::Init(opts, version);
}

int GWClient_InitProxyOptions(GWProxyOptions_t* opts, unsigned int version) {
  return gw::capi::Init(opts, version);
}

}  // extern "C"
