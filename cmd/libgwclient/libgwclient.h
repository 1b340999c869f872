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

#if defined(GWCLIENT_BUILDING)
#define GWCLIENT_API __attribute__((visibility("default")))
#else
#define GWCLIENT_API
#endif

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
  char* name;
  char* address;
} GWClient_GWConnOpts_t;

typedef struct GWClient_NewOpts_t {
  int tcpTimeoutSec;
  int udpTimeoutSec;
} GWClient_NewOpts_t;

/* Called on the selector's thread after every periodic selection. The event
 * belongs to the callee, which releases it with
 * GWEventGWSelectorStateChanged_free on any thread at any later time. The
 * callback must return quickly and must not disconnect the same client. */
typedef void (*GWSelectorStateChangedCb)(int handle, GWEventGWSelectorStateChanged_t* event,
                                         void* userData);

typedef struct GWClient_TestOpts_t {
  char* caCert;
  int pingTimeoutMs;
  int nGateways;
  GWClient_GWConnOpts_t* gateways; /* NULL only when nGateways is 0 */
} GWClient_TestOpts_t;

typedef struct GWClient_ConnectOpts_t {
  char* caCert;
  int nGateways;
  GWClient_GWConnOpts_t* gateways;
  int pingTimeoutMs;
  int reselectIntervalMs;
  int pingThresholdMs;
  void* userData;
  GWSelectorStateChangedCb onStateChanged; /* NULL for none */
} GWClient_ConnectOpts_t;

typedef struct GWClient_LoginRadiusOpts_t {
  char* login;
  char* password;
  RadiusLoginState_t** state; /* receives a new record on a challenge */
} GWClient_LoginRadiusOpts_t;

/* ---- clients and status -------------------------------------------------- */

/* Creates and registers an engine client; handles are 1, 2, 3, ... */
GWCLIENT_API int GWClient_New(GWClient_NewOpts_t opts, int logLevel);
GWCLIENT_API GWClientStatus_t* GWClient_GetStatus(int handle, GWClientErr_t** err);

/* ---- gateways and login --------------------------------------------------- */

GWCLIENT_API GWTestResult_t* GWClient_TestGateways(int handle, GWClient_TestOpts_t opts,
                                                   GWClientErr_t** err);
GWCLIENT_API int GWClient_ConnectGateways(int handle, GWClient_ConnectOpts_t opts,
                                          GWClientErr_t** err);
/* Returns once the selector's thread has ended; no callback starts after. */
GWCLIENT_API int GWClient_DisconnectGateways(int handle, GWClientErr_t** err);
GWCLIENT_API int GWClient_LockGateway(int handle, char* name, GWClientErr_t** err);
GWCLIENT_API int GWClient_SetToken(int handle, char* token, GWClientErr_t** err);
GWCLIENT_API RadiusLoginResult_t* GWClient_LoginRadius(int handle, GWClient_LoginRadiusOpts_t opts,
                                                       GWClientErr_t** err);
/* The caller must not release `state` and must not run two answers on the
 * same record at once. */
GWCLIENT_API RadiusLoginResult_t* GWClient_LoginRadiusChallenge(int handle,
                                                                RadiusLoginState_t* state,
                                                                char* challenge,
                                                                GWClientErr_t** err);

/* ---- local proxy ----------------------------------------------------------- */

GWCLIENT_API int GWClient_StartProxy(int handle, char* localHost, char* localPort,
                                     GWClientErr_t** err);
GWCLIENT_API int GWClient_StopProxy(int handle, GWClientErr_t** err);

/* For an application that ends: disconnects the gateways, stops the proxy and
   closes every connection the proxy relays. Returns once all of that has
   ended; the client stays usable. Any thread. */
GWCLIENT_API int GWClient_Shutdown(int handle, GWClientErr_t** err);

/* ---- release functions (NULL is ignored) ------------------------------------ */

GWCLIENT_API void GWClientErr_Free(GWClientErr_t* err);
GWCLIENT_API void GWClientStatus_Free(GWClientStatus_t* status);
GWCLIENT_API void GWTestResult_free(GWTestResult_t* result);
GWCLIENT_API void GWEventGWSelectorStateChanged_free(GWEventGWSelectorStateChanged_t* event);
GWCLIENT_API void RadiusLoginResult_Free(RadiusLoginResult_t* result);
GWCLIENT_API void RadiusLoginState_Free(RadiusLoginState_t* state);

#ifdef __cplusplus
}
#endif

#endif /* GW_LIBGWCLIENT_H */
