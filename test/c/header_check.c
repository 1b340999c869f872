/* Compiled as strict C99: the public header must not need C++. */
#include "cmd/libgwclient/libgwclient.h"

int gw_header_check_sizes(void) {
  GWClientErr_t e;
  GWStatus_t s;
  GWClient_ConnectOpts_t o;
  GWStatusExt_t se = GWSTATUS_EXT_INIT;
  GWClientStatusExt_t ce = GWCLIENTSTATUS_EXT_INIT;
  (void)se;
  (void)ce;
  (void)e;
  (void)s;
  (void)o;
  return (int)(sizeof(GWClientStatus_t) + sizeof(RadiusLoginState_t));
}
