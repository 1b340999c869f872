/*
 * Plain C interface of the gateway client engine.
 *
 * Every function may be called from any thread. Strings passed in are
 * caller-owned NUL-terminated UTF-8 and are copied on entry; NULL reads as "".
 * Records returned belong to the caller and are released only with their
 * release function, which frees every string and nested record too.
 * Functions that can fail take a GWClientErr_t** as last argument: on failure
 * one new error record is stored there, on success it is left untouched.
 */
#ifndef GW_LIBGWCLIENT_H
#define GW_LIBGWCLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* Only the DLL exports them; the static library linked into the addon does
 * not. Callers need no dllimport: the import library's stubs serve them. */
#if defined(GWCLIENT_BUILDING_DLL)
#define GWCLIENT_API __declspec(dllexport)
#else
#define GWCLIENT_API
#endif
#elif defined(GWCLIENT_BUILDING)
#define GWCLIENT_API __attribute__((visibility("default")))
#else
#define GWCLIENT_API
#endif

/* ---- error codes --------------------------------------------------------- */

/* The values of GWClientErr_t.code, and of the int that functions returning a
 * code give back. Codes from 100 up are the engine's codes plus 100; the
 * others are the interface's own. */
typedef enum GWClientCode {
  GWCLIENT_OK = 0,                        /* success: no error record */
  GWCLIENT_INVALID_HANDLE = 1,            /* the handle names no client */
  GWCLIENT_RADIUS_UNEXPECTED_RESULT = 20, /* a RADIUS failure without an engine code */
  GWCLIENT_FAILED = 99,                   /* a failure without an engine code */
  GWCLIENT_BAD_ARGS = 101,
  GWCLIENT_PROXY_RUNNING = 106,
  GWCLIENT_PROXY_LISTEN = 107,
  GWCLIENT_GATEWAY_NOT_CONNECTED = 109,
  GWCLIENT_GATEWAY_CONNECTED = 110,
  GWCLIENT_INVALID_CERTS = 111,
  GWCLIENT_RADIUS_LOGIN = 120,
  GWCLIENT_CALL_CANCELLED = 121
} GWClientCode;

/* ---- result records ---------------------------------------------------- */

typedef struct GWClientErr_t {
  char* msg; /* never NULL */
  int code;
} GWClientErr_t;

typedef struct RadiusInfo_t {
  char* labelUser;
  char* labelPass;
  char* realmPrefix;
  char* realmSuffix;
} RadiusInfo_t;

typedef struct GWStatus_t {
  char* name;
  char* address;
  int pingMs;               /* whole milliseconds, -1 when the ping failed */
  RadiusInfo_t* radiusInfo; /* NULL when the gateway offers no RADIUS login */
} GWStatus_t;

typedef struct GWTestResult_t {
  int nGatewaysStatus;
  GWStatus_t* gatewaysStatus; /* never NULL */
} GWTestResult_t;

typedef struct GWClientStatus_t {
  int proxyRunning;
  int nGatewaysStatus;        /* -1 when not connected */
  GWStatus_t* gatewaysStatus; /* NULL exactly when nGatewaysStatus is -1 */
  char* activeGateway;        /* NULL when no gateway is active */
} GWClientStatus_t;

typedef struct GWEventGWSelectorStateChanged_t {
  char* from; /* never NULL, "" when none */
  char* to;   /* never NULL, "" when none */
  int nGatewaysStatus;
  GWStatus_t* gatewaysStatus; /* never NULL */
} GWEventGWSelectorStateChanged_t;

typedef struct RadiusLoginResult_t {
  int resultType; /* 0 error, 1 accept, 2 reject, 3 challenge */
  char* message;  /* NULL when empty */
  char* token;    /* NULL when empty */
} RadiusLoginResult_t;

/* Updated in place by GWClient_LoginRadiusChallenge. Strings it replaces stay
 * valid until the record is released, so another thread may keep reading
 * gatewayName and login while an answer runs. */
typedef struct RadiusLoginState_t {
  char* radiusServerId;
  char* gatewayName;
  char* login;
  int state_sz;         /* -1 when there are no state bytes */
  unsigned char* state; /* NULL when state_sz is -1 */
} RadiusLoginState_t;

/* ---- parameter records (owned by the caller) --------------------------- */

typedef struct GWClient_GWConnOpts_t {
  const char* name;
  const char* address;
} GWClient_GWConnOpts_t;

typedef struct GWClient_NewOpts_t {
  int tcpTimeoutSec;
  int udpTimeoutSec;
} GWClient_NewOpts_t;

/* Called on the selector's thread after every periodic selection. The event
 * belongs to the callee, which releases it with
 * GWEventGWSelectorStateChanged_Free on any thread at any later time. The
 * callback must return quickly and must not disconnect the same client. */
typedef void (*GWSelectorStateChangedCb)(int handle, GWEventGWSelectorStateChanged_t* event,
                                         void* userData);

typedef struct GWClient_TestOpts_t {
  const char* caCert;
  int pingTimeoutMs;
  int nGateways;
  GWClient_GWConnOpts_t* gateways; /* NULL only when nGateways is 0 */
} GWClient_TestOpts_t;

typedef struct GWClient_ConnectOpts_t {
  const char* caCert;
  int nGateways;
  GWClient_GWConnOpts_t* gateways;
  int pingTimeoutMs;
  int reselectIntervalMs;
  int pingThresholdMs;
  void* userData;
  GWSelectorStateChangedCb onStateChanged; /* NULL for none */
} GWClient_ConnectOpts_t;

/* Options of GWClient_ConnectGatewaysOpts beyond GWClient_ConnectOpts_t. */
typedef struct GWClient_ConnectMoreOpts_t {
  int failover; /* non-zero: a failing tunnel makes the selector choose again at once */
} GWClient_ConnectMoreOpts_t;

/* The local proxy's address and options; all-zero options beyond the
 * address (with allowDirect 1) give what GWClient_StartProxy gives. */
typedef struct GWClient_ProxyOpts_t {
  const char* localHost;
  const char* localPort;
  const char* username; /* NULL or "" with password NULL or "": no credentials */
  const char* password;
  int http;        /* non-zero: HTTP CONNECT on the same port too */
  int allowDirect; /* zero: refuse CONNECTs while no gateway is in use */
} GWClient_ProxyOpts_t;

typedef struct GWClient_LoginRadiusOpts_t {
  const char* login;
  const char* password;
  RadiusLoginState_t** state; /* receives a new record on a challenge */
} GWClient_LoginRadiusOpts_t;

/* ---- clients and status -------------------------------------------------- */

/* Creates and registers an engine client; handles are 1, 2, 3, ... */
GWCLIENT_API int GWClient_New(GWClient_NewOpts_t opts, int logLevel);

/* Receives one log line of a client instead of standard error: its level
 * (0 debug, 1 info, 2 warning, 3 error), the message without date or tag
 * (valid during the call only) and when it was made, in milliseconds since
 * the Unix epoch. Called on any engine thread; it must return quickly. */
typedef void (*GWLogLineCb)(int level, const char* message, long long unixTimeMs, void* userData);
/* Called once, on any thread, when no line can come any more: the client
 * has been released and every engine thread that could log for it has
 * ended. userData may be freed then. */
typedef void (*GWLogReleaseCb)(void* userData);

/* GWClient_New whose admitted lines go to `onLine` (NULL: standard error,
 * as GWClient_New). `onRelease` may be NULL. */
GWCLIENT_API int GWClient_NewWithLog(GWClient_NewOpts_t opts, int logLevel, GWLogLineCb onLine,
                                     GWLogReleaseCb onRelease, void* userData);
GWCLIENT_API GWClientStatus_t* GWClient_GetStatus(int handle, GWClientErr_t** err);

/* ---- gateways and login --------------------------------------------------- */

GWCLIENT_API GWTestResult_t* GWClient_TestGateways(int handle, GWClient_TestOpts_t opts,
                                                   GWClientErr_t** err);
GWCLIENT_API int GWClient_ConnectGateways(int handle, GWClient_ConnectOpts_t opts,
                                          GWClientErr_t** err);
/* GWClient_ConnectGateways with the options of `more`. */
GWCLIENT_API int GWClient_ConnectGatewaysOpts(int handle, GWClient_ConnectOpts_t opts,
                                              GWClient_ConnectMoreOpts_t more, GWClientErr_t** err);
/* Returns once the selector's thread has ended; no callback starts after. */
GWCLIENT_API int GWClient_DisconnectGateways(int handle, GWClientErr_t** err);
GWCLIENT_API int GWClient_LockGateway(int handle, const char* name, GWClientErr_t** err);
/* Ends GWClient_LockGateway's pin: the selection's choice is used again. 0
 * also when nothing was locked; GWCLIENT_GATEWAY_NOT_CONNECTED when not
 * connected. */
GWCLIENT_API int GWClient_UnlockGateway(int handle, GWClientErr_t** err);
GWCLIENT_API int GWClient_SetToken(int handle, const char* token, GWClientErr_t** err);
GWCLIENT_API RadiusLoginResult_t* GWClient_LoginRadius(int handle, GWClient_LoginRadiusOpts_t opts,
                                                       GWClientErr_t** err);
/* The caller must not release `state` and must not run two answers on the
 * same record at once. */
GWCLIENT_API RadiusLoginResult_t* GWClient_LoginRadiusChallenge(int handle,
                                                                RadiusLoginState_t* state,
                                                                const char* challenge,
                                                                GWClientErr_t** err);

/* ---- local proxy ----------------------------------------------------------- */

GWCLIENT_API int GWClient_StartProxy(int handle, const char* localHost, const char* localPort,
                                     GWClientErr_t** err);
/* Fails with code 101 (bad arguments) when only one of username and
 * password is given or either is longer than 255 bytes. */
GWCLIENT_API int GWClient_StartProxyOpts(int handle, GWClient_ProxyOpts_t opts,
                                         GWClientErr_t** err);
GWCLIENT_API int GWClient_StopProxy(int handle, GWClientErr_t** err);

/* How many TLS connections to the gateway in use the client keeps open and
 * ready for the proxy's next tunnels, so that a CONNECT through the gateway
 * does not wait for a TLS handshake; they are opened as soon as a gateway
 * comes into use while the proxy runs. 0 (the default) opens each tunnel's
 * connection when it is asked for. A spare unused for 5 seconds is closed,
 * as are all of them when another gateway comes into use or on disconnect.
 * Applies to tunnels opened from now on. Fails with code 101 (bad
 * arguments) outside 0 to 8. */
GWCLIENT_API int GWClient_SetSpareTunnels(int handle, int n, GWClientErr_t** err);

/* Whether the proxy's next starts (GWClient_StartProxy and
 * GWClient_StartProxyOpts) may listen on IPv6; 0, the default, keeps the
 * listen address IPv4 only, and an IPv6 host fails with code 101 ("address
 * ::1: no suitable address found"). Non-zero: localHost may also be an IPv6
 * literal ("::1", "::", a zone as "fe80::1%eth0"), a name resolves to its
 * first address of either family, and the UDP socket takes the TCP
 * listener's family; GWClientStatus_ProxyAddress reads "[::1]:port". An
 * IPv6 listener takes IPv6 only, except on "::", which takes IPv4 too (one
 * listener for every address of the host); the proxy then refuses
 * connections to any local address of either family at its port. An empty
 * localHost still means 0.0.0.0. A running proxy is not changed. Returns 0,
 * or 1 for an unknown handle. */
GWCLIENT_API int GWClient_SetProxyIPv6(int handle, int on, GWClientErr_t** err);

/* Whether the proxy's next starts reply at once: with a gateway in use, a
 * SOCKS5 CONNECT gets its success reply (BND 0.0.0.0:0) and an HTTP CONNECT
 * its 200 before the gateway answers, and the client's first bytes go right
 * behind the tunnel request (once a tunnel of that gateway has stayed inside
 * TLS; before that they, and so the reply, wait for the answer). A
 * destination the gateway refuses then shows as a closed connection
 * instead of REP 4 or 502; it is logged and counted as before. 0, the
 * default, waits for the gateway's answer. A running proxy is not changed.
 * Returns 0, or 1 for an unknown handle. */
GWCLIENT_API int GWClient_SetProxyEarlyReply(int handle, int on, GWClientErr_t** err);

/* The proxy's bypass and block lists: arrays of patterns, each a host name
 * (exact, case-insensitive, a trailing dot ignored), "*.example.com" (any
 * name below it), ".example.com" (the name and any name below it), an IPv4
 * or IPv6 address, or a CIDR block ("10.0.0.0/8", "fd00::/8"). Name
 * patterns match destinations given as names, address patterns those given
 * as addresses; a name is never resolved to match a rule. A blocked
 * destination is refused (SOCKS5 reply 2, HTTP 403); a bypassed one goes
 * straight out, even while a gateway is in use and with allowDirect 0. Block
 * wins over bypass. NULL arrays with a count of 0 are empty lists. */
typedef struct GWClient_ProxyRules_t {
  const char* const* bypass;
  int nBypass;
  const char* const* block;
  int nBlock;
} GWClient_ProxyRules_t;

/* Checks the lists without applying them: 0, or 101 with the message
 * "value 'bypass' has a bad pattern 'P'" (or 'block'). Any thread. */
GWCLIENT_API int GWClient_CheckProxyRules(GWClient_ProxyRules_t rules, GWClientErr_t** err);
/* Replaces the client's lists, for the connections its proxy routes from
 * now on (open ones are untouched), on a running proxy and on later ones.
 * Fails as GWClient_CheckProxyRules does, changing nothing. */
GWCLIENT_API int GWClient_SetProxyRules(int handle, GWClient_ProxyRules_t rules,
                                        GWClientErr_t** err);

/* ---- the proxy's counts and live connections ----------------------------- */

/* One gateway's share of a running proxy's traffic. */
typedef struct GWProxyGatewayStats_t {
  char* name;
  unsigned long long tunnels; /* tunnels opened through it */
  unsigned long long failed;  /* tunnels it could not open */
  unsigned long long bytesUp;
  unsigned long long bytesDown;
} GWProxyGatewayStats_t;

/* What a running proxy counted since it started. Up is client to
 * destination; bytes are the payload relayed, exact, of finished and live
 * connections alike. `refused` counts the requests answered with a refusal
 * or a failure (blocked, self-connect, no route, dial failed). */
typedef struct GWProxyStats_t {
  unsigned long long active; /* connections relayed now */
  unsigned long long total;  /* connections relayed since the start */
  unsigned long long refused;
  unsigned long long bytesUp;
  unsigned long long bytesDown;
  unsigned long long directConnections; /* straight out */
  unsigned long long directBytesUp;
  unsigned long long directBytesDown;
  GWProxyGatewayStats_t* gateways; /* each gateway used or tried, by name */
  int nGateways;
} GWProxyStats_t;

/* One live relayed connection. Strings are never NULL except `gateway`. */
typedef struct GWProxyConn_t {
  unsigned long long id;
  char* client;          /* "ip:port" */
  char* frontEnd;        /* "socks5", "http-connect" or "http" */
  char* destination;     /* "host:port" as asked for */
  char* route;           /* "tunnel" or "direct" */
  char* gateway;         /* the tunnel's gateway; NULL straight out */
  long long startedAtMs; /* Unix time */
  unsigned long long bytesUp;
  unsigned long long bytesDown;
} GWProxyConn_t;

typedef struct GWProxyConnList_t {
  GWProxyConn_t* conns; /* oldest first */
  int nConns;
} GWProxyConnList_t;

/* The running proxy's counts: a new record (release with
 * GWProxyStats_Free), or NULL with *err NULL while no proxy runs, or NULL
 * with *err set (a bad handle). Any thread. */
GWCLIENT_API GWProxyStats_t* GWClient_GetProxyStats(int handle, GWClientErr_t** err);
GWCLIENT_API void GWProxyStats_Free(GWProxyStats_t* stats);
/* The running proxy's live connections: a new record (release with
 * GWProxyConnList_Free), empty while no proxy runs; NULL with *err set for a
 * bad handle. Any thread. */
GWCLIENT_API GWProxyConnList_t* GWClient_GetProxyConnections(int handle, GWClientErr_t** err);
GWCLIENT_API void GWProxyConnList_Free(GWProxyConnList_t* list);
/* Closes the live connection `id` of the running proxy: 1 when it existed
 * (both of its sockets are closed now; it leaves the list once its thread
 * has seen that), 0 when not, -1 with *err set for a bad handle. */
GWCLIENT_API int GWClient_CloseProxyConnection(int handle, unsigned long long id,
                                               GWClientErr_t** err);

/* For an application that ends: disconnects the gateways, stops the proxy and
   closes every connection the proxy relays. Returns once all of that has
   ended; the client stays usable. Any thread. */
GWCLIENT_API int GWClient_Shutdown(int handle, GWClientErr_t** err);

/* ---- cutting calls short ---------------------------------------------- */

/* A token that cuts calls short. GWClient_TestGateways,
 * GWClient_ConnectGateways(Opts), GWClient_LoginRadius,
 * GWClient_LoginRadiusChallenge and GWClient_StartProxy(Opts), made while a
 * token is the calling thread's, fail with code 121 ("call cancelled") when
 * it is cancelled before they start, and also when it is cancelled before
 * they return: they then return promptly, with no result record, undoing
 * what they did (a connect leaves the client disconnected, a proxy start
 * stops the proxy again, a challenge answer leaves its state record as it
 * was). A bad handle or argument record refused on entry may be reported
 * instead. Only the call's own work is cut: other calls on the same client,
 * its tunnels and its other logins go on. Every other function ignores the
 * token. It is set per thread rather than passed to each function so that
 * the interface needs no cancellable variant of every call. */
typedef struct GWClientCancel_t GWClientCancel_t;

/* A new token, not cancelled; NULL when out of memory. Any thread. The
 * caller owns it and releases it with GWClientCancel_Free. */
GWCLIENT_API GWClientCancel_t* GWClientCancel_New(void);

/* Cuts short every call still running under the token and makes later calls
 * under it fail at once. Any thread, any number of times; returns at once,
 * without waiting for those calls to return. A token stays cancelled. NULL
 * is ignored. */
GWCLIENT_API void GWClientCancel_Cancel(GWClientCancel_t* cancel);

/* 1 once cancelled, else 0 (also for NULL). Any thread. */
GWCLIENT_API int GWClientCancel_IsCancelled(const GWClientCancel_t* cancel);

/* Releases the token. NULL is ignored. Any thread, but only after every call
 * made under it has returned and no thread has it set any more. */
GWCLIENT_API void GWClientCancel_Free(GWClientCancel_t* cancel);

/* Makes `cancel` the token of the calls the calling thread makes from now on
 * (NULL: none) and returns the previous one (NULL when there was none). Only
 * the calling thread is affected; the token is not owned by the thread. A
 * callback of this library that sets a token on the library's thread it
 * runs on puts the previous one back before it returns. */
GWCLIENT_API GWClientCancel_t* GWClient_SetThreadCancel(GWClientCancel_t* cancel);

/* ---- extension records: what a record reports beyond its fields ----------
 * The records above keep their layout for existing callers; what was added
 * later is read through a versioned extension record. The caller sets
 * `version` to the version it was compiled with (the _INIT initialiser does)
 * and the library fills the fields of that version. The record described
 * must be one this library returned and has not released yet (an entry of a
 * status array may also be reached through a copy of the array pointer).
 * Strings filled in belong to that record: they stay valid until it is
 * released and must not be freed. Any thread. */

#define GWSTATUS_EXT_VERSION 1
typedef struct GWStatusExt_t {
  unsigned int version;
  /* Why the gateway did not answer: the error's text, such as
   * "dial tcp 127.0.0.1:1: connect: connection refused". NULL when it
   * answered. */
  const char* reason;
} GWStatusExt_t;
#define GWSTATUS_EXT_INIT \
  { GWSTATUS_EXT_VERSION, 0 }

/* Fills `out` for `status`, an entry of the gatewaysStatus array of a
 * GWTestResult_t, GWClientStatus_t or GWEventGWSelectorStateChanged_t.
 * Returns 0, or 101 (bad arguments), leaving `out` as it was, when `out` is
 * NULL, its version is 0 or newer than this library's, or `status` is NULL
 * or no such entry. */
GWCLIENT_API int GWStatus_GetExt(const GWStatus_t* status, GWStatusExt_t* out);

#define GWCLIENTSTATUS_EXT_VERSION 1
typedef struct GWClientStatusExt_t {
  unsigned int version;
  /* "ip:port" ("[ip6]:port" for IPv6) the proxy's TCP listener was bound to
   * when the status was read (the port a request for port 0 got); NULL when
   * no proxy was running. */
  const char* proxyAddress;
} GWClientStatusExt_t;
#define GWCLIENTSTATUS_EXT_INIT \
  { GWCLIENTSTATUS_EXT_VERSION, 0 }

/* Fills `out` for `status`, a record returned by GWClient_GetStatus. Returns
 * 0, or 101 (bad arguments), leaving `out` as it was, when `out` is NULL,
 * its version is 0 or newer than this library's, or `status` is NULL or no
 * such record. */
GWCLIENT_API int GWClientStatus_GetExt(const GWClientStatus_t* status, GWClientStatusExt_t* out);

/* Shorthands for the fields of the extension records; NULL wherever
 * GWStatus_GetExt or GWClientStatus_GetExt would fail. */

/* The reason of gateway `i` (0 <= i < nGatewaysStatus); NULL when it
 * answered, for a NULL record or an index out of range. */
GWCLIENT_API const char* GWTestResult_Reason(const GWTestResult_t* result, int i);
GWCLIENT_API const char* GWClientStatus_Reason(const GWClientStatus_t* status, int i);
GWCLIENT_API const char* GWEventGWSelectorStateChanged_Reason(
    const GWEventGWSelectorStateChanged_t* event, int i);

/* The proxy address of the status; NULL when no proxy was running. */
GWCLIENT_API const char* GWClientStatus_ProxyAddress(const GWClientStatus_t* status);

/* Releases the engine client of `handle`: disconnects its gateways and stops
 * its proxy first, waiting as GWClient_DisconnectGateways and
 * GWClient_StopProxy do (at once when neither is in use). A call in progress
 * on the client finishes normally. From then on the handle is invalid (calls
 * fail with code 1) and it is never given out again. Returns 0, or 1 for an
 * unknown handle. */
GWCLIENT_API int GWClient_Release(int handle);

/* ---- option records ---------------------------------------------------------
 * Creating a client, connecting and starting the proxy each take one option
 * record. A new option is added to these records, never as a new entry
 * point: a later version of the library appends members at the end and
 * raises the record's version, and it still accepts records of the earlier
 * versions, taking the INIT value for every member they lack.
 *
 * The first member, `version`, says which layout the caller built against.
 * Start every record from its INIT macro (C) or its Init function (callers
 * that cannot use the macro), then set the members wanted:
 *
 *   GWProxyOptions_t po = GWPROXY_OPTIONS_INIT;
 *   po.localPort = "1080";
 *   GWClient_StartProxyWithOptions(handle, &po, &err);
 *
 * A NULL record, or one whose version this library does not know, fails
 * with code 101 (bad arguments) and the message "GWProxyOptions_t can't be
 * NULL" or "unknown GWProxyOptions_t version 7 (known: 1)" (for each
 * record's own name) before anything else is looked at; nothing beyond the
 * version is read then and no callback of the record is called. Records
 * and their strings belong to the caller and are read during the call only,
 * except the callbacks and their userData, kept as stated below. */

/* The INIT macros write 0 for NULL so that they need no other header. */

#define GWCLIENT_OPTIONS_VERSION 1

/* What GWClient_NewWithOptions creates a client with. */
typedef struct GWClientOptions_t {
  unsigned int version;
  int tcpTimeoutSec;           /* INIT: 10 */
  int udpTimeoutSec;           /* INIT: 10 */
  int logLevel;                /* the least level logged: 0 debug ... 3 error; INIT: 1 */
  GWLogLineCb onLogLine;       /* NULL (INIT): lines go to standard error */
  GWLogReleaseCb onLogRelease; /* NULL for none; see GWClient_NewWithLog */
  void* logUserData;           /* handed to both log callbacks */
} GWClientOptions_t;

#define GWCLIENT_OPTIONS_INIT \
  { GWCLIENT_OPTIONS_VERSION, 10, 10, 1, 0, 0, 0 }

#define GWCONNECT_OPTIONS_VERSION 1

/* What GWClient_Connect connects with; the members mean what the same
 * members of GWClient_ConnectOpts_t and GWClient_ConnectMoreOpts_t mean. */
typedef struct GWConnectOptions_t {
  unsigned int version;
  const char* caCert;                      /* PEM roots to trust; NULL (INIT) reads as "" */
  int nGateways;                           /* INIT: 0 */
  const GWClient_GWConnOpts_t* gateways;   /* NULL only when nGateways is 0 */
  int pingTimeoutMs;                       /* INIT: 4000 */
  int reselectIntervalMs;                  /* INIT: 5000 */
  int pingThresholdMs;                     /* INIT: 20 */
  GWSelectorStateChangedCb onStateChanged; /* NULL (INIT) for none */
  void* userData;                          /* handed to onStateChanged */
  int failover; /* non-zero: a failing tunnel makes the selector choose again at once; INIT: 0 */
} GWConnectOptions_t;

#define GWCONNECT_OPTIONS_INIT \
  { GWCONNECT_OPTIONS_VERSION, 0, 0, 0, 4000, 5000, 20, 0, 0, 0 }

#define GWPROXY_OPTIONS_VERSION 1

/* What GWClient_StartProxyWithOptions starts the proxy with. The first six
 * members mean what those of GWClient_ProxyOpts_t mean. The last four are
 * the client's settings of GWClient_SetSpareTunnels, GWClient_SetProxyIPv6,
 * GWClient_SetProxyRules and GWClient_SetProxyEarlyReply: their INIT values
 * leave the client's setting as it is; any other value is applied as that function would apply it, just
 * before the start, and stays the client's setting afterwards, also when the
 * start then fails. A value refused (a count outside 0 to 8, a bad pattern)
 * fails the call with the function's code and message, changing nothing. */
typedef struct GWProxyOptions_t {
  unsigned int version;
  const char* localHost; /* INIT: "127.0.0.1"; NULL or "" listen on 0.0.0.0 */
  const char* localPort; /* INIT: "0", a free port (GWClientStatus_ProxyAddress reads it) */
  const char* username;  /* INIT: NULL, with password NULL: no credentials */
  const char* password;
  int http;                           /* INIT: 0 */
  int allowDirect;                    /* INIT: 1 */
  int spareTunnels;                   /* -1 (INIT): as the client has it; else 0 to 8 */
  int ipv6;                           /* -1 (INIT): as the client has it; 0 off; 1 on */
  const GWClient_ProxyRules_t* rules; /* NULL (INIT): the client's lists as they are */
  int earlyReply;                     /* -1 (INIT): as the client has it; 0 off; 1 on */
} GWProxyOptions_t;

#define GWPROXY_OPTIONS_INIT \
  { GWPROXY_OPTIONS_VERSION, "127.0.0.1", "0", 0, 0, 0, 1, -1, -1, 0, -1 }

/* Fill `opts` with the INIT values of layout `version` (its version member
 * included), for callers that cannot use the macros. Return 0, or 101 for a
 * NULL record or a version this library does not know, leaving the record
 * untouched. Any thread. */
GWCLIENT_API int GWClient_InitClientOptions(GWClientOptions_t* opts, unsigned int version);
GWCLIENT_API int GWClient_InitConnectOptions(GWConnectOptions_t* opts, unsigned int version);
GWCLIENT_API int GWClient_InitProxyOptions(GWProxyOptions_t* opts, unsigned int version);

/* Creates and registers an engine client, as GWClient_NewWithLog does with
 * the record's members. Returns its handle (1, 2, 3, ...), or 0 with *err
 * set for a record refused. GWClient_New and GWClient_NewWithLog are this
 * function with the members they take. */
GWCLIENT_API int GWClient_NewWithOptions(const GWClientOptions_t* opts, GWClientErr_t** err);

/* Connects the client's gateways and starts its selector; returns 0 or the
 * error's code, failing as GWClient_ConnectGatewaysOpts does, which (as
 * GWClient_ConnectGateways) is this function with the members it takes. A
 * cancel token cuts it short as it cuts GWClient_ConnectGateways. */
GWCLIENT_API int GWClient_Connect(int handle, const GWConnectOptions_t* opts, GWClientErr_t** err);

/* Starts the client's proxy; returns 0 or the error's code, failing as
 * GWClient_StartProxyOpts does, which (as GWClient_StartProxy) is this
 * function with the members it takes. A cancel token cuts it short as it
 * cuts GWClient_StartProxy. */
GWCLIENT_API int GWClient_StartProxyWithOptions(int handle, const GWProxyOptions_t* opts,
                                                GWClientErr_t** err);

/* ---- release functions (NULL is ignored) ------------------------------------ */

GWCLIENT_API void GWClientErr_Free(GWClientErr_t* err);
GWCLIENT_API void GWClientStatus_Free(GWClientStatus_t* status);
GWCLIENT_API void GWTestResult_Free(GWTestResult_t* result);
GWCLIENT_API void GWEventGWSelectorStateChanged_Free(GWEventGWSelectorStateChanged_t* event);
GWCLIENT_API void RadiusLoginResult_Free(RadiusLoginResult_t* result);
GWCLIENT_API void RadiusLoginState_Free(RadiusLoginState_t* state);

/* The earlier spellings of GWTestResult_Free and
 * GWEventGWSelectorStateChanged_Free: the same functions under another name,
 * kept so that existing callers build and link unchanged. New code uses the
 * _Free spelling, which every release function has. */
GWCLIENT_API void GWTestResult_free(GWTestResult_t* result);
GWCLIENT_API void GWEventGWSelectorStateChanged_free(GWEventGWSelectorStateChanged_t* event);

#ifdef __cplusplus
}
#endif

#endif /* GW_LIBGWCLIENT_H */
