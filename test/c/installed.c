/* A C caller built against an installed prefix, as a user builds it:
 *   cc installed.c $(pkg-config --cflags --libs gwclient) */
#include <libgwclient.h>
#include <stdio.h>

int main(void) {
  GWClient_NewOpts_t opts = {10, 10};
  int h = GWClient_New(opts, 3);
  if (h <= 0) {
    fprintf(stderr, "bad handle %d\n", h);
    return 1;
  }
  GWClientErr_t* err = NULL;
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  if (st == NULL || err != NULL) {
    fprintf(stderr, "no status: %s\n", err ? err->msg : "(no error)");
    GWClientErr_Free(err);
    return 1;
  }
  printf("proxyRunning=%d nGatewaysStatus=%d\n", st->proxyRunning, st->nGatewaysStatus);
  GWClientStatus_Free(st);
  return 0;
}
