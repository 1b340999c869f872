// The C interface without any gateway: handles, records, codes and texts;
// and cutting calls short, against an emulated gateway.
#include "cmd/libgwclient/libgwclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/libgwclient/c_utils.h"
#include "internal/net/tcp.h"
#include "test/cpp/c_error_text.h"
#include "test/cpp/echo_server.h"
#include "test/cpp/emulator_process.h"

namespace {

using gw::gwclient::GatewayStatus;
using gw::gwclient::StatusesMap;

// Nearly every test makes its own client here, so tests share the process-wide registry but no
// client state. Handles that a test does not release stay registered, which is why later tests
// compare handles with each other and not with fixed numbers.
int NewClient() { return GWClient_New(GWClient_NewOpts_t{10, 10}, 4); }

using gw::test::Take;

// The check for a + 1 needs both handles to be issued with no other thread asking in between, so
// it comes before the threads start. With eight threads running, only uniqueness and growth past b
// can be asserted, not who gets which number.
TEST(Registry, HandlesAreIssuedInOrderAndNeverReused) {
  int a = NewClient();
  int b = NewClient();
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  // Sized before the threads start, so they only write to existing elements. Slot i * 8 + j
  // belongs to one thread alone (thread 3, round 5 writes slot 29), so no lock is needed.
  std::vector<int> got(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index i is captured by value because the loop changes it while the thread runs. The
    // references stay good because the joins below come before got goes out of scope.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 8; ++j) got[static_cast<size_t>(i * 8 + j)] = NewClient();
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so equal sizes mean 64 different handles. Its first element is the
  // smallest, so one comparison with b covers them all.
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_GT(*unique.begin(), b);
}

TEST(Registry, UnknownHandlesFailWithCodeOne) {
  int last = NewClient();
  // Zero, a negative number and a number well past the latest handle. As handles are issued in
  // order, last + 1000 has not been handed out yet.
  for (int h : {0, -1, last + 1000}) {
    GWClientErr_t* err = nullptr;
    EXPECT_EQ(GWClient_GetStatus(h, &err), nullptr);
    EXPECT_EQ(Take(err), "1 invalid gateway client handle") << h;
    EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 1);
    EXPECT_EQ(Take(err), "1 invalid gateway client handle");
    EXPECT_EQ(GWClient_StopProxy(h, &err), 1);
    EXPECT_EQ(Take(err), "1 invalid gateway client handle");
  }
  // A NULL out-pointer is tolerated by the lookup.
  EXPECT_EQ(GWClient_GetStatus(0, nullptr), nullptr);
}

// A count of -1 with a NULL array means not connected. It differs from 0, which a client connected
// with an empty gateway list reports in ConnectWithNoGateways.
TEST(Status, FreshClient) {
  GWClientErr_t* err = nullptr;
  GWClientStatus_t* st = GWClient_GetStatus(NewClient(), &err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(st->proxyRunning, 0);
  EXPECT_EQ(st->nGatewaysStatus, -1);
  EXPECT_EQ(st->gatewaysStatus, nullptr);
  EXPECT_EQ(st->activeGateway, nullptr);
  GWClientStatus_Free(st);
}

// Follows one map through its conversion to a C array, the extension lookups on the entries and
// the release. Entries are told apart by name because the test relies on no particular order in
// the array.
TEST(Records, StatusArrayConversion) {
  auto m = std::make_shared<StatusesMap>();
  GatewayStatus up;
  up.PingTime = std::chrono::nanoseconds(1999900);  // 1.9999 ms reads as 1
  up.Address = "127.0.0.1:1";
  up.Radius = gw::gwclient::RadiusSettings{"User", "", "", ""};
  // This entry has a ping error and no Radius settings. It must come out with pingMs -1 and a NULL
  // radiusInfo, while the other entry's empty realmSuffix stays an empty string and does not
  // become NULL.
  GatewayStatus down;
  down.PingErr = gw::NewErr("i/o timeout");
  down.Address = "127.0.0.1:2";
  (*m)["up"] = up;
  (*m)["down"] = down;
  GWStatus_t* arr = nullptr;
  // Starts at a value the conversion would not produce, so the check for 2 shows that the count
  // was really written.
  int n = -5;
  gw::capi::cGatewayStatuses(m, &arr, &n);
  ASSERT_EQ(n, 2);
  for (int i = 0; i < n; ++i) {
    std::string name = arr[i].name;
    if (name == "up") {
      EXPECT_EQ(arr[i].pingMs, 1);
      EXPECT_STREQ(arr[i].address, "127.0.0.1:1");
      ASSERT_NE(arr[i].radiusInfo, nullptr);
      EXPECT_STREQ(arr[i].radiusInfo->labelUser, "User");
      EXPECT_STREQ(arr[i].radiusInfo->realmSuffix, "");
    } else {
      EXPECT_EQ(name, "down");
      EXPECT_EQ(arr[i].pingMs, -1);
      EXPECT_EQ(arr[i].radiusInfo, nullptr);
    }
  }
  // Each entry's extension record gives its reason; the shorthand reads it
  // by index, also through a copy of the array pointer.
  GWTestResult_t view{n, arr};
  for (int i = 0; i < n; ++i) {
    GWStatusExt_t ext = GWSTATUS_EXT_INIT;
    ASSERT_EQ(GWStatus_GetExt(&arr[i], &ext), 0);
    EXPECT_EQ(ext.version, 1u);
    const char* reason = GWTestResult_Reason(&view, i);
    // Compares pointers, not text: the shorthand and the extension record hand out the same stored
    // string, so neither gives the caller a copy to release.
    EXPECT_EQ(reason, ext.reason);
    if (std::string(arr[i].name) == "up") {
      EXPECT_EQ(reason, nullptr);
    } else {
      EXPECT_STREQ(reason, "i/o timeout");
    }
  }
  // An index outside 0 to n - 1 gives NULL, so a caller may probe any index without checking the
  // count first.
  for (int i : {-1, n, n + 100}) EXPECT_EQ(GWTestResult_Reason(&view, i), nullptr) << i;
  EXPECT_EQ(GWTestResult_Reason(nullptr, 0), nullptr);
  EXPECT_EQ(GWClientStatus_Reason(nullptr, 0), nullptr);
  EXPECT_EQ(GWEventGWSelectorStateChanged_Reason(nullptr, 0), nullptr);
  EXPECT_EQ(GWClientStatus_ProxyAddress(nullptr), nullptr);
  // Refused, leaving the record as it was: no record to fill, a version
  // this library does not know, an address that is no entry of a live array.
  GWStatus_t stranger{};
  // Serves as a marker: the check after each refused call compares this pointer itself, so any
  // write to the reason field would show up.
  const char* untouched = "untouched";
  // Each row breaks one condition and keeps the others valid, so a refusal can be put down to that
  // condition. The last two addresses are close to a live array, so being near an entry is not
  // enough: the address must be exactly that of an entry.
  struct Refused {
    const char* what;
    const GWStatus_t* status;
    unsigned version;
    bool withOut;
  } refused[] = {
      {"no out record", &arr[0], GWSTATUS_EXT_VERSION, false},
      {"version 0", &arr[0], 0, true},
      {"a newer version", &arr[0], GWSTATUS_EXT_VERSION + 1, true},
      {"NULL", nullptr, GWSTATUS_EXT_VERSION, true},
      {"a record built by the caller", &stranger, GWSTATUS_EXT_VERSION, true},
      {"inside an entry", reinterpret_cast<const GWStatus_t*>(&arr[0].address),
       GWSTATUS_EXT_VERSION, true},
      {"past the last entry", &arr[n], GWSTATUS_EXT_VERSION, true},
  };
  for (const Refused& r : refused) {
    GWStatusExt_t ext{r.version, untouched};
    EXPECT_EQ(GWStatus_GetExt(r.status, r.withOut ? &ext : nullptr), 101) << r.what;
    EXPECT_EQ(ext.reason, untouched) << r.what;
  }
  GWClientStatusExt_t cext = GWCLIENTSTATUS_EXT_INIT;
  EXPECT_EQ(GWClientStatus_GetExt(nullptr, &cext), 101);
  // Taken while the array is alive and used after its release. Only the address is passed then, so
  // the lookup has to refuse it without reading through it.
  const GWStatus_t* released = &arr[1];
  gw::capi::freeGWStatusArray(arr, n);
  // A released array is forgotten with it.
  GWStatusExt_t after = GWSTATUS_EXT_INIT;
  EXPECT_EQ(GWStatus_GetExt(released, &after), 101);
  // An empty map still gives a non-NULL block that the release takes.
  auto* res = static_cast<GWTestResult_t*>(calloc(1, sizeof(GWTestResult_t)));
  // With no gateways the count is 0 but the array pointer is set, so callers can tell an empty
  // result from one never filled. The result record is made by hand so that GWTestResult_free
  // releases it together with the array inside.
  gw::capi::cGatewayStatuses(std::make_shared<StatusesMap>(), &res->gatewaysStatus,
                             &res->nGatewaysStatus);
  EXPECT_NE(res->gatewaysStatus, nullptr);
  EXPECT_EQ(res->nGatewaysStatus, 0);
  GWTestResult_free(res);
  // NULL is ignored by every release function.
  GWClientErr_Free(nullptr);
  GWClientStatus_Free(nullptr);
  GWTestResult_free(nullptr);
  GWEventGWSelectorStateChanged_free(nullptr);
  RadiusLoginResult_Free(nullptr);
  RadiusLoginState_Free(nullptr);
}

TEST(Records, RadiusConversions) {
  gw::gwclient::RadiusLoginResult r;
  r.ResultType = gw::gwclient::RadiusResultType::Challenge;
  r.Message = "code?";
  // The Challenge result becomes the number 3 in the C record, and the token, never set here,
  // arrives as NULL.
  RadiusLoginResult_t* rr = gw::capi::cNewRadiusLoginResult(r);
  EXPECT_EQ(rr->resultType, 3);
  EXPECT_STREQ(rr->message, "code?");
  EXPECT_EQ(rr->token, nullptr);
  RadiusLoginResult_Free(rr);

  gw::gwclient::RadiusLoginState st{"srv1", std::nullopt, "gw", "alice"};
  // One record is filled three times in place, as happens when a login goes through several
  // rounds. The optional state maps to a size of -1 when absent, 0 when present but empty, and 3
  // for three bytes, so the C side can tell absent from empty.
  RadiusLoginState_t* rec = gw::capi::NewRadiusLoginStateRecord();
  gw::capi::cStructRadiusLoginState(rec, st);
  EXPECT_EQ(rec->state_sz, -1);
  EXPECT_EQ(rec->state, nullptr);
  const char* nameSeen = rec->gatewayName;  // as a reader on another thread holds it
  st.RadiusServerId = "srv2";
  st.State = std::vector<uint8_t>{};  // present but empty
  gw::capi::cStructRadiusLoginState(rec, st);
  EXPECT_STREQ(rec->radiusServerId, "srv2");
  EXPECT_EQ(rec->state_sz, 0);
  EXPECT_STREQ(nameSeen, "gw");  // unchanged text keeps its storage
  st.GatewayName = "other";
  st.State = std::vector<uint8_t>{1, 2, 3};
  gw::capi::cStructRadiusLoginState(rec, st);
  EXPECT_STREQ(nameSeen, "gw");  // superseded, still readable until the release
  EXPECT_STREQ(rec->gatewayName, "other");
  gw::gwclient::RadiusLoginState back;
  // Turns the record back into the C++ struct. It must carry the values of the latest fill, srv2
  // and other, and not the superseded text that the record still keeps for old readers.
  gw::capi::goStructLoginRadiusState(rec, &back);
  EXPECT_EQ(back.RadiusServerId, "srv2");
  EXPECT_EQ(back.GatewayName, "other");
  EXPECT_EQ(back.Login, "alice");
  ASSERT_TRUE(back.State);
  EXPECT_EQ(*back.State, (std::vector<uint8_t>{1, 2, 3}));
  RadiusLoginState_Free(rec);
}

// The handle is valid but never connected, so each call shows which check it makes first and which
// code results. Calls that need a gateway give 109, while disconnecting is no error when there is
// nothing to disconnect.
TEST(Operations, CodesWithoutGateways) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  EXPECT_EQ(GWClient_LockGateway(h, const_cast<char*>("a"), &err), 109);
  EXPECT_EQ(Take(err), "109 gateway not connected");
  EXPECT_EQ(GWClient_UnlockGateway(h, &err), 109);
  EXPECT_EQ(Take(err), "109 gateway not connected");
  EXPECT_EQ(GWClient_SetToken(h, const_cast<char*>("t"), &err), 109);
  EXPECT_EQ(Take(err), "109 gateway not connected");
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
  EXPECT_EQ(err, nullptr);

  RadiusLoginState_t* state = nullptr;
  // The options hold the address of the caller's state pointer, because a login may hand back a
  // newly made record through it. A NULL here leaves nowhere to put that record.
  GWClient_LoginRadiusOpts_t lo{const_cast<char*>("u"), const_cast<char*>("p"), &state};
  EXPECT_EQ(GWClient_LoginRadius(h, lo, &err), nullptr);
  EXPECT_EQ(Take(err), "109 gateway not connected");
  lo.state = nullptr;  // checked before the handle
  EXPECT_EQ(GWClient_LoginRadius(0, lo, &err), nullptr);
  EXPECT_EQ(Take(err), "101 state ptr can't be NULL");
  // Handle 0 is invalid as well, yet the code is 101 and not 1: the state argument is checked
  // before the handle.
  EXPECT_EQ(GWClient_LoginRadiusChallenge(0, nullptr, const_cast<char*>("x"), &err), nullptr);
  EXPECT_EQ(Take(err), "101 state can't be NULL");

  // The two entries share a name but not an address, so the name alone makes them clash. Names
  // identify gateways in later calls such as GWClient_LockGateway, so they must be unique and not
  // empty.
  GWClient_GWConnOpts_t dup[] = {{const_cast<char*>("a"), const_cast<char*>("127.0.0.1:1")},
                                 {const_cast<char*>("a"), const_cast<char*>("127.0.0.1:2")}};
  GWClient_GWConnOpts_t unnamed[] = {{const_cast<char*>(""), const_cast<char*>("127.0.0.1:1")}};
  GWClient_TestOpts_t to{const_cast<char*>(""), 100, 2, dup};
  EXPECT_EQ(GWClient_TestGateways(h, to, &err), nullptr);
  // The outer code is the client's own code plus 100 in the texts seen here: client code 1 comes
  // out as 101, and client code 20 as 120 in ConnectWithNoGateways.
  EXPECT_EQ(Take(err), "101 gatway client error code 1: bad gateway name 'a'");
  to.nGateways = 1;
  to.gateways = unnamed;
  EXPECT_EQ(GWClient_TestGateways(h, to, &err), nullptr);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: bad gateway name ''");
  // The unnamed gateway is still in the options, so getting 111 and not 101 shows that the
  // certificate is parsed before the gateway names are checked.
  to.caCert =
      const_cast<char*>("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(GWClient_TestGateways(h, to, &err), nullptr);
  EXPECT_EQ(Take(err), "111 invalid tls certificates: failed to parse CA Certificate");
  // A negative count is refused with 99, but a count of 0 with a NULL array is a valid empty list
  // and gives an empty result. A NULL array is an error only when the count claims entries, as the
  // connect call below shows for 2 gateways.
  to = GWClient_TestOpts_t{const_cast<char*>(""), 100, -1, nullptr};
  EXPECT_EQ(GWClient_TestGateways(h, to, &err), nullptr);
  EXPECT_EQ(Take(err), "99 invalid gateway list: negative count -1");
  to.nGateways = 0;
  GWTestResult_t* tr = GWClient_TestGateways(h, to, &err);
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->nGatewaysStatus, 0);
  EXPECT_NE(tr->gatewaysStatus, nullptr);
  GWTestResult_free(tr);

  GWClient_ConnectOpts_t co{const_cast<char*>(""), 2, nullptr, 100, 1000, 10, nullptr, nullptr};
  EXPECT_EQ(GWClient_ConnectGateways(h, co, &err), 99);
  EXPECT_EQ(Take(err), "99 invalid gateway list: no array for 2 gateways");
  co.nGateways = 2;
  co.gateways = dup;
  EXPECT_EQ(GWClient_ConnectGateways(h, co, &err), 101);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: bad gateway name 'a'");
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  EXPECT_EQ(st->nGatewaysStatus, -1);  // a failed connect leaves no selector
  GWClientStatus_Free(st);
}

// An empty list still makes a connected client, so calls that gave 109 without a connection now
// get further. Locking an unknown name gives 99, unlocking and setting a token succeed, and a
// login fails with 120 because no gateway is active.
TEST(Operations, ConnectWithNoGateways) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  GWClient_ConnectOpts_t co{const_cast<char*>(""), 0, nullptr, 0, 0, 0, nullptr, nullptr};
  // GoogleTest evaluates the streamed text only when the check fails, so Take runs here only if
  // there is an error to show.
  ASSERT_EQ(GWClient_ConnectGateways(h, co, &err), 0) << Take(err);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->nGatewaysStatus, 0);
  EXPECT_NE(st->gatewaysStatus, nullptr);
  EXPECT_EQ(st->activeGateway, nullptr);
  GWClientStatus_Free(st);
  // Connecting again is refused until the client is disconnected; the existing connection is not
  // replaced.
  EXPECT_EQ(GWClient_ConnectGateways(h, co, &err), 110);
  EXPECT_EQ(Take(err), "110 gateway already connected");
  EXPECT_EQ(GWClient_LockGateway(h, const_cast<char*>(""), &err), 99);
  EXPECT_EQ(Take(err), "99 gateway-selector: invalid gateway name ");
  EXPECT_EQ(GWClient_UnlockGateway(h, &err), 0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(GWClient_SetToken(h, nullptr, &err), 0);
  RadiusLoginState_t* state = nullptr;
  GWClient_LoginRadiusOpts_t lo{const_cast<char*>("u"), nullptr, &state};
  EXPECT_EQ(GWClient_LoginRadius(h, lo, &err), nullptr);
  EXPECT_EQ(Take(err), "120 gatway client error code 20: gateway-selector: active gateway missing");
  EXPECT_EQ(state, nullptr);
  // Disconnecting twice gives 0 both times, so a caller can clean up without tracking whether it
  // is still connected.
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
  EXPECT_EQ(err, nullptr);
}

TEST(Operations, ProxyStartErrors) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0);  // never started
  // IPv6 listening is off unless GWClient_SetProxyIPv6 has turned it on, so ::1 is refused on a
  // new client.
  EXPECT_EQ(GWClient_StartProxy(h, const_cast<char*>("::1"), const_cast<char*>("0"), &err), 101);
  std::string msg = Take(err);
  // A search with rfind from position 0 can match only at the very start, so this tests the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(msg.rfind("101 gatway client error code 1: ", 0), 0u) << msg;
  ASSERT_EQ(GWClient_StartProxy(h, const_cast<char*>("127.0.0.1"), const_cast<char*>("0"), &err), 0)
      << Take(err);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  EXPECT_EQ(st->proxyRunning, 1);
  // The port the system chose for port 0.
  std::string bound = GWClientStatus_ProxyAddress(st);
  EXPECT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
  EXPECT_NE(bound, "127.0.0.1:0");
  GWClientStatusExt_t ext = GWCLIENTSTATUS_EXT_INIT;
  ASSERT_EQ(GWClientStatus_GetExt(st, &ext), 0);
  // Compares pointers: both ways of asking return the same string, which belongs to the status
  // record. It must be copied before GWClientStatus_Free if it is needed later.
  EXPECT_EQ(ext.proxyAddress, GWClientStatus_ProxyAddress(st));
  EXPECT_EQ(GWClientStatus_Reason(st, 0), nullptr);  // not connected: no array
  GWClientStatus_Free(st);
  EXPECT_EQ(GWClient_StartProxy(h, const_cast<char*>("127.0.0.1"), const_cast<char*>("0"), &err),
            106);
  EXPECT_EQ(Take(err), "106 proxy already running");
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  st = GWClient_GetStatus(h, &err);
  EXPECT_EQ(st->proxyRunning, 0);
  EXPECT_EQ(GWClientStatus_ProxyAddress(st), nullptr);
  // Reset because the earlier call left proxyAddress pointing at text of the status record
  // released above.
  ext = GWCLIENTSTATUS_EXT_INIT;
  ASSERT_EQ(GWClientStatus_GetExt(st, &ext), 0);
  EXPECT_EQ(ext.proxyAddress, nullptr);
  GWClientStatus_t copy = *st;  // a copy is no record of this library's
  // The copy has the same contents but another address, so the extension lookup goes by the
  // record's address and refuses it.
  EXPECT_EQ(GWClientStatus_GetExt(&copy, &ext), 101);
  GWClientStatus_Free(st);
}

// Checks the limits of the proxy options, then those of the spare tunnel count. Each refused start
// must leave the proxy stopped, otherwise the good start after the loop would return 106.
TEST(Operations, ProxyOptsRecord) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  char host[] = "127.0.0.1", port[] = "0", user[] = "alice", pass[] = "secret", empty[] = "";
  // One byte over the limit of 255, which is the most that the single length byte in SOCKS5
  // password authentication can express.
  std::string longName(256, 'u');
  struct {
    char* username;
    char* password;
    const char* msg;
  } bad[] = {
      {user, nullptr, "username and password go together"},
      {user, empty, "username and password go together"},
      {nullptr, pass, "username and password go together"},
      {longName.data(), pass, "username or password longer than 255 bytes"},
  };
  for (const auto& b : bad) {
    GWClient_ProxyOpts_t opts{host, port, b.username, b.password, 0, 1};
    EXPECT_EQ(GWClient_StartProxyOpts(h, opts, &err), 101);
    EXPECT_EQ(Take(err), std::string("101 gatway client error code 1: ") + b.msg);
  }
  GWClient_ProxyOpts_t opts{host, port, user, pass, 1, 0};
  ASSERT_EQ(GWClient_StartProxyOpts(h, opts, &err), 0) << Take(err);
  EXPECT_EQ(GWClient_StartProxyOpts(h, opts, &err), 106);
  EXPECT_EQ(Take(err), "106 proxy already running");
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);

  // The values just outside the range on either side, followed below by both ends of it, 8 and 0.
  // The setting is accepted before any gateway is connected.
  for (int n : {-1, 9}) {
    EXPECT_EQ(GWClient_SetSpareTunnels(h, n, &err), 101);
    EXPECT_EQ(Take(err), "101 gatway client error code 1: spare tunnels must be 0 to 8");
  }
  EXPECT_EQ(GWClient_SetSpareTunnels(h, 8, &err), 0) << Take(err);
  EXPECT_EQ(GWClient_SetSpareTunnels(h, 0, &err), 0) << Take(err);

  // A zeroed record means no gateways, with NULL in place of the certificate text as well, and
  // connecting with it succeeds.
  GWClient_ConnectOpts_t connect{};
  EXPECT_EQ(GWClient_ConnectGatewaysOpts(h, connect, GWClient_ConnectMoreOpts_t{1}, &err), 0)
      << Take(err);
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
}

// Whether this host can bind ::1 at all (an IPv6-less container cannot).
bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port stays 0, so the system picks one and a busy port cannot make this fail. Creating the
  // socket is not proof enough, because a host may support the family and still have no ::1
  // address.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Binds a UDP socket of `family` to loopback at `port`; the errno, or 0.
int BindUdpLoopback(int family, int port) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  // Large enough and suitably aligned for either family. Both typed pointers look at this one
  // zeroed block, and only the one matching family is filled in.
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (family == AF_INET) {
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // The errno is saved before the close below, which could overwrite it.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// Gives the bound address as a string of its own, copied before the status record that owns the
// text is released. A failed lookup gives the error text in its place, so a failing comparison
// shows the cause.
std::string ProxyAddress(int h) {
  GWClientErr_t* err = nullptr;
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  if (!st) return Take(err);
  const char* a = GWClientStatus_ProxyAddress(st);
  std::string out = a ? a : "(none)";
  GWClientStatus_Free(st);
  return out;
}

// Turns IPv6 on, starts the proxy through both entry points, then turns it off on the same handle.
// The setting stays with the client until it is changed, and each start reads it anew.
TEST(Operations, ProxyIPv6IsOptInPerStart) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no ::1 on this host";
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  char v6[] = "::1", any6[] = "::", zero[] = "0";
  EXPECT_EQ(GWClient_SetProxyIPv6(h + 1000, 1, &err), 1);
  EXPECT_EQ(Take(err), "1 invalid gateway client handle");

  ASSERT_EQ(GWClient_SetProxyIPv6(h, 1, &err), 0) << Take(err);
  ASSERT_EQ(GWClient_StartProxy(h, v6, zero, &err), 0) << Take(err);
  // The address is in brackets, so the port begins after the last colon: for [::1]:4000 a search
  // from the front would stop inside the address.
  std::string bound = ProxyAddress(h);
  ASSERT_EQ(bound.rfind("[::1]:", 0), 0u) << bound;
  EXPECT_NE(bound, "[::1]:0");
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);

  // A port free on both sides: the UDP socket holds it on ::1, not on
  // 127.0.0.1.
  std::string port = bound.substr(bound.rfind(':') + 1);
  ASSERT_EQ(GWClient_StartProxy(h, v6, port.data(), &err), 0) << Take(err);
  // EADDRINUSE shows that the proxy holds the UDP side of its port too. The IPv4 bind to the same
  // port succeeds, so listening on ::1 does not reach over to 127.0.0.1.
  EXPECT_EQ(BindUdpLoopback(AF_INET6, std::stoi(port)), EADDRINUSE);
  EXPECT_EQ(BindUdpLoopback(AF_INET, std::stoi(port)), 0);
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);

  // The record's entry point follows the same setting; "::" is dual-stack.
  GWClient_ProxyOpts_t opts{any6, zero, nullptr, nullptr, 1, 1};
  ASSERT_EQ(GWClient_StartProxyOpts(h, opts, &err), 0) << Take(err);
  bound = ProxyAddress(h);
  EXPECT_EQ(bound.rfind("[::]:", 0), 0u) << bound;
  std::shared_ptr<gw::net::TcpConn> conn;
  // An IPv4 connection to a proxy bound to :: must succeed, which shows that the listener takes
  // both families.
  EXPECT_EQ(gw::ErrText(gw::net::DialTCP("127.0.0.1:" + bound.substr(bound.rfind(':') + 1), &conn)),
            "");
  if (conn) conn->Close();
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);

  // Off again: the IPv4-only error, word for word.
  ASSERT_EQ(GWClient_SetProxyIPv6(h, 0, &err), 0) << Take(err);
  EXPECT_EQ(GWClient_StartProxy(h, v6, zero, &err), 101);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: address ::1: no suitable address found");
  EXPECT_EQ(GWClient_StartProxyOpts(h, opts, &err), 101);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: address ::: no suitable address found");
  // Neither refused start left a proxy running behind it.
  EXPECT_EQ(ProxyAddress(h), "(none)");
}

TEST(Registry, ReleaseStopsTheProxyAndRetiresTheHandle) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  ASSERT_EQ(GWClient_StartProxy(h, const_cast<char*>("127.0.0.1"), const_cast<char*>("0"), &err), 0)
      << Take(err);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  std::string bound = GWClientStatus_ProxyAddress(st);
  GWClientStatus_Free(st);
  // Released with the proxy still running and no StopProxy before it, so the release itself has to
  // shut the listener down. The second release returns 1, the code for an unknown handle.
  EXPECT_EQ(GWClient_Release(h), 0);
  EXPECT_EQ(GWClient_Release(h), 1);
  EXPECT_EQ(GWClient_GetStatus(h, &err), nullptr);
  EXPECT_EQ(Take(err), "1 invalid gateway client handle");
  // The listener is closed: its port can be listened on again at once.
  std::string port = bound.substr(bound.rfind(':') + 1);
  int other = NewClient();
  EXPECT_GT(other, h);
  // Asks for the exact port the released client was bound to, so this start fails if that listener
  // is still open.
  EXPECT_EQ(GWClient_StartProxy(other, const_cast<char*>("127.0.0.1"), port.data(), &err), 0)
      << Take(err);
  EXPECT_EQ(GWClient_Release(other), 0);
}

// StopProxy returns with both sockets closed: a start on the same port right
// after it always succeeds.
TEST(Operations, StopThenStartOnTheSamePort) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  ASSERT_EQ(GWClient_StartProxy(h, const_cast<char*>("127.0.0.1"), const_cast<char*>("0"), &err), 0)
      << Take(err);
  ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  // A port known to be free a moment ago, then reused 200 times.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // Binding to port 0 let the system choose; this call writes the chosen port into a in network
  // byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  std::string port = std::to_string(ntohs(a.sin_port));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(GWClient_StartProxy(h, const_cast<char*>("127.0.0.1"), port.data(), &err), 0)
        << "round " << i << ": " << Take(err);
    ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << "round " << i << ": " << Take(err);
  }
}

// Straight out through the proxy: the counts and the list as C records,
// with a connection closed by its id.
TEST(Operations, ProxyStatsAndConnections) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  // NULL with no error set means that no proxy is running, while the bad handle below gives NULL
  // with an error. Callers have to look at err to tell the two apart.
  EXPECT_EQ(GWClient_GetProxyStats(h, &err), nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(GWClient_GetProxyStats(987654, &err), nullptr);
  // Only the code is checked. The space after the digit matters, since a code such as 101 also
  // starts with 1.
  EXPECT_EQ(Take(err).substr(0, 2), "1 ");
  // The result has three values: -1 for an error, 1 when the connection was found and closed, and
  // 0 when no connection has that id, as the later calls show.
  EXPECT_EQ(GWClient_CloseProxyConnection(987654, 1, &err), -1);
  Take(err);
  ASSERT_EQ(GWClient_StartProxy(h, const_cast<char*>("127.0.0.1"), const_cast<char*>("0"), &err), 0)
      << Take(err);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  ASSERT_NE(st, nullptr) << Take(err);
  std::string proxy = GWClientStatus_ProxyAddress(st);
  GWClientStatus_Free(st);

  gw::test::EchoServer echo;
  std::shared_ptr<gw::net::TcpConn> c;
  ASSERT_EQ(gw::net::DialTCP(proxy, &c), nullptr);
  // Greeting, CONNECT 127.0.0.1:port and 5 bytes behind it, in one write.
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  // SOCKS5 sends the port with the high byte first: 8080 is 0x1F90 and goes out as 0x1F, 0x90. The
  // length of 11 given above is needed because the request contains zero bytes, at which a plain C
  // string would end.
  req += static_cast<char>(echo.Port() >> 8);
  req += static_cast<char>(echo.Port() & 0xff);
  req += "hello";
  ASSERT_EQ(c->Write(req.data(), req.size()), nullptr);
  // The proxy answers with 2 bytes for the chosen method and 10 for the CONNECT reply, so the
  // echoed text begins at offset 12.
  char back[12 + 5];
  ASSERT_EQ(gw::net::ReadFull(*c, back, sizeof back), nullptr);
  EXPECT_EQ(std::string(back + 12, 5), "hello");

  // The echo can reach the client a moment before the relay has counted
  // the write that carried it.
  GWProxyConnList_t* list = nullptr;
  // Polls for at most about 5 seconds, 500 times 10 ms. A list that does not match is released and
  // set to NULL, so a non-NULL list after the loop is the one that matched.
  for (int i = 0; i < 500; ++i) {
    list = GWClient_GetProxyConnections(h, &err);
    ASSERT_NE(list, nullptr) << Take(err);
    if (list->nConns == 1 && list->conns[0].bytesDown == 5) break;
    GWProxyConnList_Free(list);
    list = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(list, nullptr) << "the relay never counted the echo";
  ASSERT_EQ(list->nConns, 1);
  const GWProxyConn_t& one = list->conns[0];
  EXPECT_STREQ(one.frontEnd, "socks5");
  EXPECT_STREQ(one.route, "direct");
  // A direct connection passes through no gateway, which the record shows as NULL and not as an
  // empty name.
  EXPECT_EQ(one.gateway, nullptr);
  EXPECT_EQ(std::string(one.destination), echo.Address());
  EXPECT_EQ(std::string(one.client), c->LocalAddr());
  EXPECT_EQ(one.bytesUp, 5u);
  EXPECT_EQ(one.bytesDown, 5u);
  // Copied out because one refers into the list, which is released on the next line while the id
  // is still needed.
  unsigned long long id = one.id;
  GWProxyConnList_Free(list);

  EXPECT_EQ(GWClient_CloseProxyConnection(h, id, &err), 1);
  char byte;
  EXPECT_NE(gw::net::ReadFull(*c, &byte, 1), nullptr);  // closed by the proxy
  GWProxyStats_t* stats = nullptr;
  // The relay winds down after the close call has returned, so the test waits for active to reach
  // 0 before it reads the totals. The same id then gives 0, because the connection is gone.
  for (int i = 0; i < 500; ++i) {
    stats = GWClient_GetProxyStats(h, &err);
    ASSERT_NE(stats, nullptr) << Take(err);
    if (stats->active == 0) break;
    GWProxyStats_Free(stats);
    stats = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(stats, nullptr) << "the closed relay never ended";
  EXPECT_EQ(GWClient_CloseProxyConnection(h, id, &err), 0);
  // The totals still include the finished connection, so they are not sums over the open ones.
  EXPECT_EQ(stats->total, 1u);
  EXPECT_EQ(stats->directConnections, 1u);
  EXPECT_EQ(stats->bytesUp, 5u);
  EXPECT_EQ(stats->directBytesDown, 5u);
  EXPECT_EQ(stats->nGateways, 0);
  EXPECT_NE(stats->gateways, nullptr);
  GWProxyStats_Free(stats);
  ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  // After a stop the two queries differ: the statistics are NULL again, while the connection list
  // is a real record with no entries that must be released.
  EXPECT_EQ(GWClient_GetProxyStats(h, &err), nullptr);
  list = GWClient_GetProxyConnections(h, &err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nConns, 0);
  GWProxyConnList_Free(list);
}

// ---- cutting calls short ---------------------------------------------------

// The interface takes char* and copies; the text must outlive the call.
char* C(const char* s) { return const_cast<char*>(s); }
char* C(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Setting a token returns the one it replaces, so the sequence a, b, NULL returns NULL, a, b. The
// setting belongs to the calling thread, and cancelling one token leaves others alone.
TEST(Cancel, TokensAndTheThreadsToken) {
  GWClientCancel_Cancel(nullptr);
  EXPECT_EQ(GWClientCancel_IsCancelled(nullptr), 0);
  GWClientCancel_Free(nullptr);
  GWClientCancel_t* a = GWClientCancel_New();
  GWClientCancel_t* b = GWClientCancel_New();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GWClient_SetThreadCancel(a), nullptr);
  EXPECT_EQ(GWClient_SetThreadCancel(b), a);
  // Another thread has a token of its own: none.
  std::thread([] { EXPECT_EQ(GWClient_SetThreadCancel(nullptr), nullptr); }).join();
  EXPECT_EQ(GWClient_SetThreadCancel(nullptr), b);
  EXPECT_EQ(GWClientCancel_IsCancelled(a), 0);
  // Cancelling twice is allowed and the token stays cancelled; there is no toggling.
  GWClientCancel_Cancel(a);
  GWClientCancel_Cancel(a);
  EXPECT_EQ(GWClientCancel_IsCancelled(a), 1);
  EXPECT_EQ(GWClientCancel_IsCancelled(b), 0);
  GWClientCancel_Free(a);
  GWClientCancel_Free(b);
}

// Starts one emulator process for the whole suite. Each test registers a gateway under a name of
// its own, so the connection and request counts of one test do not mix with those of another.
class CancelTest : public ::testing::Test {
 protected:
  // The static pointer takes over ownership from the smart pointer, and TearDownTestSuite deletes
  // it, so the process ends at a known point and not during static destruction.
  static void SetUpTestSuite() { emu_ = gw::test::EmulatorProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  // Tests run one after another on the same thread, and a failed ASSERT leaves a test early.
  // Without this reset a cancelled token would stay set and fail the calls of the next test.
  void TearDown() override { GWClient_SetThreadCancel(nullptr); }

  // Waits (bounded) until the gateway has received `n` requests in all.
  static void WaitForRequests(const std::string& name, size_t n) {
    for (int i = 0; i < 500 && emu_->Requests(name).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An ASSERT in a helper returns only from the helper, so the calling test goes on after a
    // failure here.
    ASSERT_GE(emu_->Requests(name).size(), n);
  }
  static int Connect(int h, const std::string& name, const std::string& addr, GWClientErr_t** err) {
    GWClient_GWConnOpts_t gws[] = {{C(name), C(addr)}};
    GWClient_ConnectOpts_t co{C(emu_->CaPem()), 1, gws, 1000, 60000, 10, nullptr, nullptr};
    return GWClient_ConnectGateways(h, co, err);
  }

  static gw::test::EmulatorProcess* emu_;
};
gw::test::EmulatorProcess* CancelTest::emu_ = nullptr;

// Under a token cancelled beforehand, each cancellable call fails with 121
// and reaches no gateway and no port; the other calls go on as without it.
TEST_F(CancelTest, CancelledTokenFailsEachCallAtOnce) {
  const std::string name = "pre-cancelled";
  const std::string addr = emu_->StartGateway(name);
  // h is connected and fresh is not. Trying to connect h again would fail as already connected, so
  // the connect calls need fresh to show that the token is what stops them.
  int h = NewClient(), fresh = NewClient();
  GWClientErr_t* err = nullptr;
  ASSERT_EQ(Connect(h, name, addr, &err), 0) << Take(err);
  const int connections = emu_->Connections(name);
  RadiusLoginState_t* challenged = gw::capi::NewRadiusLoginStateRecord();
  // Filled by hand because no login has run. It gives the challenge call a valid state, so the
  // call cannot be refused for a missing record.
  gw::capi::cStructRadiusLoginState(challenged, {"srv", std::nullopt, name, "u"});

  GWClientCancel_t* cancel = GWClientCancel_New();
  GWClientCancel_Cancel(cancel);
  GWClient_SetThreadCancel(cancel);
  GWClient_GWConnOpts_t gws[] = {{C(name), C(addr)}};
  GWClient_TestOpts_t to{C(emu_->CaPem()), 1000, 1, gws};
  GWClient_ConnectOpts_t co{C(emu_->CaPem()), 1, gws, 1000, 60000, 10, nullptr, nullptr};
  RadiusLoginState_t* state = nullptr;
  GWClient_LoginRadiusOpts_t lo{C("u"), C("p"), &state};
  GWClient_ProxyOpts_t po{C("127.0.0.1"), C("0"), nullptr, nullptr, 0, 1};
  struct {
    const char* what;
    // Some calls return a pointer and others a code, so each lambda reduces its result to whether
    // the call failed. The error text checked in the loop then confirms 121 for all of them.
    std::function<bool()> failed;  // the call's return tells failure
  } calls[] = {
      {"test", [&] { return GWClient_TestGateways(h, to, &err) == nullptr; }},
      {"connect", [&] { return GWClient_ConnectGateways(fresh, co, &err) == 121; }},
      {"connect opts",
       [&] {
         return GWClient_ConnectGatewaysOpts(fresh, co, GWClient_ConnectMoreOpts_t{1}, &err) == 121;
       }},
      {"login", [&] { return GWClient_LoginRadius(h, lo, &err) == nullptr; }},
      {"challenge",
       [&] { return GWClient_LoginRadiusChallenge(h, challenged, C("x"), &err) == nullptr; }},
      {"proxy", [&] { return GWClient_StartProxy(h, C("127.0.0.1"), C("0"), &err) == 121; }},
      {"proxy opts", [&] { return GWClient_StartProxyOpts(h, po, &err) == 121; }},
  };
  for (const auto& c : calls) {
    EXPECT_TRUE(c.failed()) << c.what;
    EXPECT_EQ(Take(err), "121 call cancelled") << c.what;
  }
  EXPECT_EQ(state, nullptr);
  EXPECT_STREQ(challenged->radiusServerId, "srv");
  // The count was taken after the first connect, so an equal number shows that none of the
  // cancelled calls opened a connection to the gateway.
  EXPECT_EQ(emu_->Connections(name), connections);

  // The cancelled token is still set on this thread, yet setting a token, locking, reading the
  // status and disconnecting all work.
  EXPECT_EQ(GWClient_SetToken(h, C("t"), &err), 0) << Take(err);
  EXPECT_EQ(GWClient_LockGateway(h, C(name), &err), 0) << Take(err);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->proxyRunning, 0);
  EXPECT_EQ(st->nGatewaysStatus, 1);
  GWClientStatus_Free(st);
  st = GWClient_GetStatus(fresh, &err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->nGatewaysStatus, -1);
  GWClientStatus_Free(st);
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
  // The thread's setting is cleared before the token is freed, so no later call on this thread can
  // meet a freed token.
  GWClient_SetThreadCancel(nullptr);
  GWClientCancel_Free(cancel);
  RadiusLoginState_Free(challenged);
  EXPECT_EQ(GWClient_Release(h), 0);
  EXPECT_EQ(GWClient_Release(fresh), 0);
}

// A SOCKS5 CONNECT to the echo server through the proxy on `proxyPort`.
std::shared_ptr<gw::net::TcpConn> SocksConnect(int proxyPort, int port) {
  std::shared_ptr<gw::net::TcpConn> c;
  if (gw::net::DialTCP("127.0.0.1:" + std::to_string(proxyPort), &c)) return nullptr;
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5,
                               1,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port & 255)};
  char reply[12];
  // The steps run in order and stop at the first error. The first 2 reply bytes are the method
  // choice and the next 10 the CONNECT reply, so reply[3] is the second byte of the latter, its
  // status, where 0 means success.
  if (c->Write(hello, 3) || gw::net::ReadFull(*c, reply, 2) || c->Write(req, sizeof req) ||
      gw::net::ReadFull(*c, reply + 2, 10) || reply[3] != 0) {
    return nullptr;
  }
  return c;
}

// A challenge answer and a login that the gateway never answers, each cut
// short from another thread: 121 promptly, the challenge's record as it
// was, no new record from the login, and a tunnel through the same gateway
// carries on.
TEST_F(CancelTest, CancelFromAnotherThreadEndsOnlyThatLogin) {
  gw::test::EchoServer echo;
  const std::string name = "silent-radius";
  // The first login is answered with a challenge, type 3, whose state is base64 for the bytes 1,
  // 2, 3. The second login and the challenge answer get no reply, so these calls are still waiting
  // when the test cancels them.
  nlohmann::json script = {
      {"radius",
       {{"login", nlohmann::json::array(
                      {{{"body", {{"type", 3}, {"radius_server_id", "s1"}, {"state", "AQID"}}}},
                       {{"mode", "silent"}}})},
        {"challenge", nlohmann::json::array({{{"mode", "silent"}}})}}}};
  const std::string addr = emu_->StartGateway(name, script);
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  ASSERT_EQ(Connect(h, name, addr, &err), 0) << Take(err);
  ASSERT_EQ(GWClient_StartProxy(h, C("127.0.0.1"), C("0"), &err), 0) << Take(err);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  std::string proxy = GWClientStatus_ProxyAddress(st);
  GWClientStatus_Free(st);
  // Opened before the logins so that it is already in use while they are cancelled, and the
  // transfer at the end can show that it was not disturbed.
  auto tunnel = SocksConnect(std::stoi(proxy.substr(proxy.rfind(':') + 1)), echo.Port());
  ASSERT_TRUE(tunnel);

  RadiusLoginState_t* state = nullptr;
  GWClient_LoginRadiusOpts_t lo{C("u"), C("p"), &state};
  RadiusLoginResult_t* first = GWClient_LoginRadius(h, lo, &err);
  ASSERT_NE(first, nullptr) << Take(err);
  // The result and the login state are released separately: state stays usable after this and is
  // freed at the end of the test.
  RadiusLoginResult_Free(first);
  ASSERT_NE(state, nullptr);

  // The silent login gets its own pointer, so the checks below can tell a record made by it from
  // the one the challenge uses.
  RadiusLoginState_t* fromSilent = nullptr;
  GWClient_LoginRadiusOpts_t silentLogin{C("u"), C("p"), &fromSilent};
  struct {
    const char* what;
    std::function<RadiusLoginResult_t*(GWClientErr_t**)> call;
  } calls[] = {
      {"challenge",
       [&](GWClientErr_t** e) { return GWClient_LoginRadiusChallenge(h, state, C("123"), e); }},
      {"login", [&](GWClientErr_t** e) { return GWClient_LoginRadius(h, silentLogin, e); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    // Taken before the worker starts. Waiting for one request more makes sure that the call has
    // reached the gateway, since an earlier cancel would only repeat the case of a token cancelled
    // beforehand.
    const size_t before = emu_->Requests(name).size();
    GWClientCancel_t* cancel = GWClientCancel_New();
    auto done = std::async(std::launch::async, [&] {
      // The setting is per thread, so it has to be made inside the worker. The main thread keeps
      // no token and only signals the shared one.
      GWClient_SetThreadCancel(cancel);
      GWClientErr_t* e = nullptr;
      RadiusLoginResult_t* r = c.call(&e);
      GWClient_SetThreadCancel(nullptr);
      RadiusLoginResult_Free(r);
      return std::make_pair(r != nullptr, Take(e));
    });
    WaitForRequests(name, before + 1);
    auto t0 = std::chrono::steady_clock::now();
    GWClientCancel_Cancel(cancel);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    auto [gotResult, msg] = done.get();
    EXPECT_FALSE(gotResult);
    EXPECT_EQ(msg, "121 call cancelled");
    // Freed only after done.get(), when the worker has cleared its setting and no longer uses the
    // token.
    GWClientCancel_Free(cancel);
  }
  EXPECT_EQ(fromSilent, nullptr);
  // The cancelled challenge must leave the record from the first login complete, so that the user
  // can answer the same challenge again.
  EXPECT_STREQ(state->radiusServerId, "s1");
  ASSERT_EQ(state->state_sz, 3);
  EXPECT_EQ(std::memcmp(state->state, "\x01\x02\x03", 3), 0);

  const std::string data = "the tunnel carries on";
  // These calls return an error object, or null on success, so ASSERT_FALSE here means that the
  // transfer worked.
  ASSERT_FALSE(tunnel->Write(data.data(), data.size()));
  std::string back(data.size(), '\0');
  ASSERT_FALSE(gw::net::ReadFull(*tunnel, back.data(), back.size()));
  EXPECT_EQ(back, data);
  tunnel->Close();
  RadiusLoginState_Free(state);
  EXPECT_EQ(GWClient_Release(h), 0);
}

}  // namespace
