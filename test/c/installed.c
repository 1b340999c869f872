/* A C caller built against an installed prefix, as a user builds it:
 *   cc installed.c $(pkg-config --cflags --libs gwclient)
 * It goes through the option records only; what it prints is
 * test/c/installed.out. */
#define _POSIX_C_SOURCE 200809L
#include <libgwclient.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static void onLine(int level, const char* message, long long unixTimeMs, void* userData) {
  (void)level;
  (void)message;
  (void)unixTimeMs;
  (void)userData;
}

/* The release callback runs on whichever thread lets go of the client's
 * logger last, which may be an engine thread ending after GWClient_Release
 * has returned. */
static pthread_mutex_t releasedLock = PTHREAD_MUTEX_INITIALIZER;

static void onRelease(void* userData) {
  pthread_mutex_lock(&releasedLock);
  ++*(int*)userData;
  pthread_mutex_unlock(&releasedLock);
}

/* The count of release calls once there is one, or after 10 s. */
static int waitReleased(const int* released) {
  struct timespec tick = {0, 10 * 1000 * 1000};
  for (int i = 0;; ++i) {
    pthread_mutex_lock(&releasedLock);
    int n = *released;
    pthread_mutex_unlock(&releasedLock);
    if (n > 0 || i == 1000) return n;
    nanosleep(&tick, NULL);
  }
}

static int fail(const char* what, GWClientErr_t* err) {
  fprintf(stderr, "%s: %s\n", what, err ? err->msg : "(no error)");
  GWClientErr_Free(err);
  return 1;
}

int main(void) {
  int released = 0;
  GWClientErr_t* err = NULL;
  GWClientOptions_t co = GWCLIENT_OPTIONS_INIT;
  co.logLevel = 3;
  co.onLogLine = onLine;
  co.onLogRelease = onRelease;
  co.logUserData = &released;
  int h = GWClient_NewWithOptions(&co, &err);
  if (h <= 0) return fail("new", err);

  /* A record of a layout this library does not know is refused. */
  GWProxyOptions_t po = GWPROXY_OPTIONS_INIT;
  po.version = GWPROXY_OPTIONS_VERSION + 1;
  if (GWClient_StartProxyWithOptions(h, &po, &err) != GWCLIENT_BAD_ARGS || err == NULL) {
    return fail("unknown version accepted", err);
  }
  printf("refused: %d %s\n", err->code, err->msg);
  GWClientErr_Free(err);
  err = NULL;

  po.version = GWPROXY_OPTIONS_VERSION;
  po.http = 1;
  if (GWClient_StartProxyWithOptions(h, &po, &err) != 0) return fail("proxy", err);
  GWConnectOptions_t ko;
  if (GWClient_InitConnectOptions(&ko, GWCONNECT_OPTIONS_VERSION) != 0) return fail("init", NULL);
  ko.reselectIntervalMs = 60000;
  if (GWClient_Connect(h, &ko, &err) != 0) return fail("connect", err);

  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  if (st == NULL) return fail("status", err);
  const char* proxy = GWClientStatus_ProxyAddress(st);
  printf("proxyRunning=%d nGatewaysStatus=%d loopback=%d\n", st->proxyRunning, st->nGatewaysStatus,
         proxy != NULL && strncmp(proxy, "127.0.0.1:", 10) == 0);
  GWClientStatus_Free(st);

  if (GWClient_Release(h) != 0) return fail("release", NULL);
  printf("log released=%d\n", waitReleased(&released));
  return 0;
}
