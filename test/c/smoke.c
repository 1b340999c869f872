/* A C caller of the shared library: create clients, read a status and its
 * extension record, see the error of an unknown handle, release everything. */
#include <stdio.h>
#include <string.h>

#include "cmd/libgwclient/libgwclient.h"

int main(void) {
  GWClient_NewOpts_t opts = {10, 10};
  int h1 = GWClient_New(opts, 3);
  int h2 = GWClient_New(opts, 3);
  if (h1 <= 0 || h2 != h1 + 1) {
    fprintf(stderr, "bad handles %d %d\n", h1, h2);
    return 1;
  }
  GWClientErr_t* err = NULL;
  GWClientStatus_t* st = GWClient_GetStatus(h1, &err);
  if (st == NULL || err != NULL || st->proxyRunning != 0 || st->nGatewaysStatus != -1 ||
      st->gatewaysStatus != NULL || st->activeGateway != NULL) {
    fprintf(stderr, "bad status\n");
    return 1;
  }
  GWClientStatusExt_t ext = GWCLIENTSTATUS_EXT_INIT;
  if (GWClientStatus_GetExt(st, &ext) != 0 || ext.proxyAddress != NULL) {
    fprintf(stderr, "bad status extension\n");
    return 1;
  }
  GWClientStatus_Free(st);
  st = GWClient_GetStatus(0, &err);
  if (st != NULL || err == NULL || err->code != 1 ||
      strcmp(err->msg, "invalid gateway client handle") != 0) {
    fprintf(stderr, "bad error\n");
    return 1;
  }
  GWClientErr_Free(err);
  puts("c smoke ok");
  return 0;
}
