/* Compiled as strict C99: the public header must not need C++, nor any other
 * header for its INIT macros. */
#include "cmd/libgwclient/libgwclient.h"

int gw_header_check_sizes(void) {
  GWClientErr_t e;
  GWStatus_t s;
  GWClient_ConnectOpts_t o;
  GWClientOptions_t co = GWCLIENT_OPTIONS_INIT;
  GWConnectOptions_t ko = GWCONNECT_OPTIONS_INIT;
  GWProxyOptions_t po = GWPROXY_OPTIONS_INIT;
  GWStatusExt_t se = GWSTATUS_EXT_INIT;
  GWClientStatusExt_t ce = GWCLIENTSTATUS_EXT_INIT;
  (void)se;
  (void)ce;
  (void)e;
  (void)s;
  (void)o;
  return (int)(sizeof(GWClientStatus_t) + sizeof(RadiusLoginState_t) + co.version + ko.version +
               po.version);
}
