// Compiled with `tsc --noEmit --strict`, never run. The first half is the
// ordinary use of the API and must compile; every `@ts-expect-error` line is a
// misuse the declarations must refuse (tsc fails when such a line compiles).
import {
  GatewayClient,
  GatewayClientError,
  RadiusLoginState,
  codes,
  type ClientStatus,
  type GatewayStatus,
  type RadiusLoginResult,
  type ReselectEvent,
} from 'gateway-client';

declare function ask(prompt: string): Promise<string>;
declare const pem: string;

export async function flow(): Promise<string | null> {
  const client = new GatewayClient({ logLevel: 1, tcpTimeoutSec: 10, udpTimeoutSec: 10 });
  new GatewayClient({ logLevel: 0, onLog: (level: number, message: string, time: Date, dropped: number) => void [level, message, time.getTime(), dropped] });
  const gateways = [{ name: 'eu', address: 'gw-eu.example.net:443' }, { address: '192.0.2.1:443' }];

  const tested: GatewayStatus[] = await client.testGateways({ gateways, caCert: pem, pingTimeoutMs: 500 });
  const up = tested.filter((g) => g.connectionStatus === 'ok' && g.pingMs >= 0);
  const labels = up.map((g) => (g.radiusInfo ? g.radiusInfo.labelUser + g.radiusInfo.realmSuffix : ''));
  const reasons: string[] = tested.flatMap((g) => (g.reason === null ? [] : [g.reason]));

  const seen: ReselectEvent[] = [];
  await client.connectGateways({
    gateways,
    caCert: pem,
    pingTimeoutMs: 500,
    reselectIntervalMs: 5000,
    pingThreasholdMs: 20,
    failover: true,
    onReselect: (ev) => {
      seen.push(ev);
      const names: string[] = [ev.from, ev.to, ...ev.gatewaysStatus.map((g) => g.name)];
      return names.length; // ignored, but allowed
    },
  });
  client.lockGateway('eu');
  client.lockGateway();
  client.lockGateway(null);

  let r: RadiusLoginResult = await client.loginRadius('alice', 'secret');
  await client.loginRadius('alice');
  while (r.resultType === 3) {
    const ctx: RadiusLoginState = r.radiusLoginCtx;
    const who: string = ctx.gatewayName;
    const login: string | undefined = ctx.login;
    r = await client.loginRadiusChallenge(ctx, await ask(r.radiusReplyMessage ?? `${who} ${login}`));
  }
  if (r.resultType === 1) client.setToken(r.token);
  if (r.resultType === 0 || r.resultType === 2) labels.push(r.message ?? 'refused');
  // Any field may be read before narrowing.
  labels.push(r.message ?? r.token ?? r.radiusReplyMessage ?? '');
  client.setToken(null);

  await client.startProxy({ localHost: '127.0.0.1', localPort: '1080' });
  await client.startProxy({
    localHost: '127.0.0.1', localPort: '1080', username: 'u', password: 'p', http: true, allowDirect: false,
  });
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0' });
  await client.startProxy({ localHost: '::1', localPort: '0', ipv6: true });
  const st: ClientStatus = client.getStatus();
  const bound: string = st.proxyAddress ?? reasons.join();
  const running: boolean = st.proxyRunning && !st.directConn;
  const count: number = st.gatewaysStatus ? st.gatewaysStatus.length : 0;
  const stats = client.getProxyStats();
  const up: number = stats ? stats.bytesUp + stats.direct.connections + (stats.gateways.gw?.failed ?? 0) : 0;
  for (const c of client.getConnections()) {
    const closed: boolean = client.closeConnection(c.id);
    labels.push(`${c.frontEnd} ${c.route} ${c.gateway ?? '-'} ${c.startedAt.getTime()} ${closed} ${up}`);
  }
  await client.stopProxy();
  await client.disconnectGateways();

  const ac = new AbortController();
  await client.testGateways({ gateways, signal: ac.signal });
  await client.loginRadius('alice', 'secret', { signal: AbortSignal.timeout(1000) });
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0', signal: ac.signal });
  const cancelled: number = codes.CALL_CANCELLED;
  // @ts-expect-error a signal is an AbortSignal
  await client.testGateways({ gateways, signal: true });
  await client.close();
  labels.push(String(cancelled));

  try {
    client.getStatus();
  } catch (e) {
    if (e instanceof GatewayClientError && e.code === codes.INVALID_HANDLE) return `${e.message} ${bound}`;
    if (e instanceof GatewayClientError) return `${e.code}: ${e.message} ${running} ${count}`;
    if (e instanceof TypeError) return e.message;
  }
  const made = new GatewayClientError(7, 'x');
  const bare = new GatewayClientError();
  return st.activeGatewayName ?? `${made.code}${bare.message}${labels.join()}`;
}

export async function misuse(client: GatewayClient, status: GatewayStatus, ctx: RadiusLoginState): Promise<void> {
  // @ts-expect-error the options object is required
  new GatewayClient();
  // @ts-expect-error onLog is a function
  new GatewayClient({ onLog: 'stderr' });
  // @ts-expect-error only the addon makes login states
  new RadiusLoginState();
  // @ts-expect-error a look-alike object is not a login state
  await client.loginRadiusChallenge({ gatewayName: 'eu', login: 'alice' }, '123');
  // @ts-expect-error read-only
  ctx.gatewayName = 'other';
  // @ts-expect-error the port is a string
  await client.startProxy({ localHost: '127.0.0.1', localPort: 1080 });
  // @ts-expect-error http is a boolean
  await client.startProxy({ localHost: '127.0.0.1', localPort: '1080', http: 'yes' });
  // @ts-expect-error ipv6 is a boolean
  await client.startProxy({ localHost: '::1', localPort: '1080', ipv6: 1 });
  // @ts-expect-error onReselect is required
  await client.connectGateways({ gateways: [] });
  // @ts-expect-error the threshold key is spelled pingThreasholdMs
  await client.connectGateways({ gateways: [], pingThresholdMs: 5, onReselect: () => {} });
  // @ts-expect-error every gateway needs an address
  await client.testGateways({ gateways: [{ name: 'eu' }] });
  // @ts-expect-error names are strings
  client.lockGateway(1);
  // @ts-expect-error the two states only
  if (status.connectionStatus === 'down') return;
  // @ts-expect-error not an Error: no name, no stack
  const err: Error = new GatewayClientError(1, 'x');
  const st = client.getStatus();
  // @ts-expect-error null while no gateway is active
  st.activeGatewayName.length;
  // @ts-expect-error null while no proxy runs
  st.proxyAddress.length;
  // @ts-expect-error null while no proxy runs
  client.getProxyStats().active;
  // @ts-expect-error null when the gateway answered
  status.reason.length;
  // @ts-expect-error the codes are constants
  codes.BAD_ARGS = 5;
  const r = await client.loginRadius('alice', 'pw');
  // @ts-expect-error only a challenge carries the state
  r.radiusLoginCtx.gatewayName;
  if (r.resultType === 1) {
    // @ts-expect-error an accepted login has no reply message
    const m: string = r.radiusReplyMessage;
  }
  void err;
}
