// Type declarations of the native addon's JavaScript API. docs/api.md is the
// reference, with one section per method.
//
// Every method that may wait on the network returns a Promise that rejects with
// a GatewayClientError; getStatus, lockGateway and setToken throw one instead.
// Bad arguments throw a TypeError synchronously in both cases.

/**
 * Options of `new GatewayClient(options)`. The object itself is required
 * (`new GatewayClient()` throws a TypeError); every field is optional.
 */
export interface GatewayClientOptions {
  /**
   * Threshold of the engine's log lines on standard error: 0 debug and up,
   * 1 info and up (default), 2 warnings and errors, 3 errors only, 4 and
   * above none. A line is the local date and time, a level tag such as
   * "[   INFO   ] " and the message. The proxy's SOCKS5 server writes a few
   * untagged lines at every level. A signed 32-bit integer.
   */
  logLevel?: number;
  /**
   * When a function, each line this client's engine would write to standard
   * error goes to it instead, on the JavaScript thread: the level (0 debug,
   * 1 info, 2 warning, 3 error), the message without date or tag, the time it
   * was made, and how many lines were dropped just before it. Lines wait in
   * a bounded queue (1024); when the JavaScript thread is too busy to keep
   * up, further lines are dropped and counted. Logging through it never keeps
   * the process alive. An exception it throws is reported as uncaught. The
   * proxy's untagged lines (written at every log level: refused logins,
   * failed CONNECTs, session limits) come here too, with level 3. Bytes a
   * peer sent are escaped in every line (control bytes as `\xNN`).
   */
  onLog?: (level: number, message: string, time: Date, dropped: number) => void;
  /** Stored by the engine; no deadline is applied on its account. Default 10. */
  tcpTimeoutSec?: number;
  /** Stored by the engine; no deadline is applied on its account. Default 10. */
  udpTimeoutSec?: number;
}

/** One gateway of a list. */
export interface GatewayOptions {
  /**
   * Unique within the list. Absent or empty, the gateway is named
   * "gateway://" followed by its address.
   */
  name?: string;
  /** host:port of the gateway's TLS endpoint. */
  address: string;
}

/** Present on a gateway status when the gateway asks for a RADIUS login. */
export interface RadiusInfo {
  /** What the gateway calls the user name, for the login form's label. */
  labelUser: string;
  /** What the gateway calls the password, for the login form's label. */
  labelPass: string;
  /** Text the gateway expects in front of the user name (often empty). */
  realmPrefix: string;
  /** Text the gateway expects after the user name, such as "@corp" (often empty). */
  realmSuffix: string;
}

/** The result of pinging one gateway. */
export interface GatewayStatus {
  /** The gateway's name (the generated "gateway://host:port" when none was given). */
  name: string;
  /** host:port as configured. */
  address: string;
  /** 'ok' when the gateway answered the ping in time, else 'unavailable'. */
  connectionStatus: 'ok' | 'unavailable';
  /** Ping time in whole milliseconds; -1 when the gateway did not answer. */
  pingMs: number;
  /** null when the gateway needs no RADIUS login (or did not answer). */
  radiusInfo: RadiusInfo | null;
  /**
   * Why the gateway did not answer: the error's text, such as
   * "dial tcp 127.0.0.1:9443: connect: connection refused",
   * "read tcp 127.0.0.1:40112->127.0.0.1:9443: i/o timeout" or
   * "tls: certificate verify failed: unable to get local issuer certificate";
   * the gateway's message for an error answer ("gateway answered with an
   * error and no message" when it sent none). Never empty; null when it
   * answered.
   */
  reason: string | null;
}

/** What `getStatus` returns. */
export interface ClientStatus {
  /** True from a resolved `startProxy` until `stopProxy`. */
  proxyRunning: boolean;
  /** True when no gateway is in use: proxied connections go straight out. */
  directConn: boolean;
  /** The gateway chosen by the last selection; null when none is in use. */
  activeGatewayName: string | null;
  /**
   * The last selection's statuses; null while not connected. In no particular
   * order (sort by name if needed).
   */
  gatewaysStatus: GatewayStatus[] | null;
  /**
   * "ip:port" ("[ip6]:port" for IPv6, such as "[::1]:1080") the proxy's TCP
   * listener is bound to while the proxy runs (with the port the system
   * chose when `localPort` was "0"); null otherwise.
   */
  proxyAddress: string | null;
}

/** Options of `testGateways`. */
export interface TestGatewaysOptions {
  /** The gateways to ping; names must be unique (an empty list is allowed). */
  gateways: GatewayOptions[];
  /**
   * PEM text of the CA certificates the gateways' certificates must chain to;
   * empty or absent: the system's trusted roots (see "Trusted roots and TLS
   * settings" in the README).
   */
  caCert?: string;
  /** How long one gateway may take to answer, in milliseconds. Default 4000. */
  pingTimeoutMs?: number;
  /**
   * Gives up on the call: on abort its connections are closed, nothing it
   * began is left behind, and its Promise rejects with `signal.reason`. An
   * already-aborted signal rejects at once and starts nothing.
   */
  signal?: AbortSignal;
}

/** The options after a login's own arguments. */
export interface CallOptions {
  /** As in `TestGatewaysOptions.signal`. */
  signal?: AbortSignal;
}

/** The argument of `onReselect`, after every periodic selection (also when nothing changed). */
export interface ReselectEvent {
  /** The gateway in use before the selection; "" when none was. */
  from: string;
  /** The gateway in use after it; equal to `from` when nothing changed, "" when none is. */
  to: string;
  /** The statuses of this selection's pings, in no particular order. */
  gatewaysStatus: GatewayStatus[];
}

/** Options of `connectGateways`: those of `testGateways` and the selection's. */
export interface ConnectGatewaysOptions extends TestGatewaysOptions {
  /**
   * Time between two periodic selections in milliseconds; the first comes one
   * interval after the connect. Default 5000.
   */
  reselectIntervalMs?: number;
  /**
   * A periodic selection switches only to a gateway faster by more than this
   * many milliseconds. Default 20. This historical spelling stays accepted;
   * `pingThresholdMs` is the same option (both at once must agree, else a
   * TypeError). The first selection (inside `connectGateways`) always uses a
   * 3 s ping time-out and a 10 ms threshold, whatever the options say.
   */
  pingThreasholdMs?: number;
  /** The same option as `pingThreasholdMs`, spelled correctly. */
  pingThresholdMs?: number;
  /**
   * Called on the JavaScript thread after every periodic selection; its
   * return value is ignored.
   */
  onReselect: (event: ReselectEvent) => void;
  /**
   * Default false. When true, a tunnel to the gateway in use that fails to
   * open (TCP connect, TLS handshake, or no answer in time) starts a
   * selection at once (at most one at a time and one per second, reported
   * through `onReselect`), and the connection is tried once more on the
   * gateway it chose. A locked gateway is never left.
   */
  failover?: boolean;
}

/** Options of `startProxy`. */
export interface StartProxyOptions extends CallOptions {
  /**
   * Must resolve to an IPv4 address (an IPv6 one too with `ipv6: true`); ""
   * or "0.0.0.0" listens on every IPv4 address.
   *
   * Warning: a host that is not loopback ("", "0.0.0.0", "::", a LAN
   * address) without `username` and `password` lets everyone who can reach
   * it use the proxy, and through it whatever this host reaches: services
   * listening on loopback only, the local network, the gateway's tunnels.
   * Use "127.0.0.1" or "::1", or give credentials.
   */
  localHost: string;
  /**
   * A decimal port number, as a string. "0" lets the system choose; read the
   * port back from `getStatus().proxyAddress`.
   */
  localPort: string;
  /**
   * With `password`, both non-empty: SOCKS5 clients must log in with
   * user/password (and HTTP clients with `Proxy-Authorization: Basic`).
   * Giving only one of the two, or an empty one, is a TypeError. At most
   * 255 bytes each.
   */
  username?: string;
  password?: string;
  /**
   * Default false. When true, HTTP requests are served on the same port:
   * CONNECT, and plain requests in absolute form (`GET http://host/path`,
   * any method), which are forwarded in origin form without hop-by-hop
   * headers and with `Connection: close`.
   */
  http?: boolean;
  /**
   * Default true. When false, a CONNECT while no gateway is in use is refused
   * (SOCKS5 reply 3, HTTP 503) instead of going straight out.
   */
  allowDirect?: boolean;
  /**
   * Default 0. How many TLS connections to the gateway in use are kept open
   * and ready (0 to 8), so that a CONNECT through the gateway sends its
   * request at once instead of waiting for a TLS handshake; the next spare's
   * handshake runs meanwhile. They are opened as soon as a gateway comes into
   * use while the proxy runs, so the first CONNECT finds one too. Spares unused for 5 seconds are closed, as are
   * all of them when another gateway comes into use or on disconnect. The
   * gateway sees its connections opened a little earlier, and those closed
   * unused. Out of range is a RangeError.
   */
  spareTunnels?: number;
  /**
   * Destinations that go straight out from this host, even while a gateway
   * is in use and with `allowDirect: false`. Each pattern is a host name
   * (exact, case-insensitive, a trailing dot ignored), `*.example.com` (any
   * name below it, not the name itself), `.example.com` (the name and any
   * name below it), an IPv4 or IPv6 address, or a CIDR block (`10.0.0.0/8`,
   * `fd00::/8`). Name patterns match destinations given as names, address
   * patterns those given as addresses; a name is never resolved to match,
   * but a name that is a number (`127.1`, `2130706433`) is that address too.
   * `0.0.0.0/8` matches what `127.0.0.1` matches and `::` what `::1` does,
   * since the kernel connects the unspecified address to this host.
   * A bad pattern is a TypeError "value 'bypass' has a bad pattern 'P'".
   */
  bypass?: string[];
  /** Destinations refused: SOCKS5 reply 2, HTTP 403. Same patterns; block wins over bypass. */
  block?: string[];
  /**
   * Default false: `localHost` must resolve to IPv4, and an IPv6 literal is
   * rejected with 101 ("address ::1: no suitable address found"). When true,
   * `localHost` may also be an IPv6 literal without brackets ("::1", "::"),
   * and a name listens on its first address of either family. "::1" takes
   * IPv6 connections only; "::" takes those of both families, and a CONNECT
   * to any local address of either family at the proxy's port is then
   * refused as a connection to the proxy itself. `getStatus().proxyAddress`
   * reads "[::1]:port". Each start uses its own value.
   */
  ipv6?: boolean;
  /**
   * Default false: a CONNECT through the gateway is answered once the
   * gateway has answered the tunnel request. When true, with a gateway in
   * use, the SOCKS5 success reply (bound address 0.0.0.0:0) and HTTP
   * CONNECT's 200 are sent at once, and the client's first bytes go right
   * behind the tunnel request, one round trip sooner. Only once a tunnel of
   * that gateway has stayed inside TLS: before that the bytes would wait for
   * its answer, and so does the reply, as without the option. The trade: a destination the gateway refuses shows as a connection
   * reset instead of SOCKS5 reply 4 or HTTP 502; the failure is logged
   * and counted (`refused`, the gateway's `failed`) as without the option.
   * Straight-out connections are not affected. Each start uses its own value.
   */
  earlyReply?: boolean;
}

/** The lists of `setProxyRules`; an absent list is empty. */
export interface ProxyRules {
  bypass?: string[];
  block?: string[];
}

/** Bytes relayed, up (client to destination) and down. */
export interface ProxyBytes {
  bytesUp: number;
  bytesDown: number;
}

/**
 * What the running proxy counted since `startProxy`. Bytes are the payload
 * relayed, exact (what a client sent behind its request, and a forwarded
 * HTTP request's head as sent, included), of finished and live connections.
 */
export interface ProxyStats extends ProxyBytes {
  /** Connections relayed now. */
  active: number;
  /** Connections relayed since the start. */
  total: number;
  /** Requests answered with a refusal or a failure: blocked, to the proxy itself, no route, dial failed. */
  refused: number;
  /** Straight out (bypassed destinations included). */
  direct: ProxyBytes & { connections: number };
  /** Each gateway that carried or failed a tunnel, by name. */
  gateways: Record<string, ProxyBytes & { tunnels: number; failed: number }>;
}

/** One live relayed connection of the running proxy. */
export interface ProxyConnection extends ProxyBytes {
  /** For `closeConnection`; never reused by the client. */
  id: number;
  /** The client's "ip:port". */
  client: string;
  frontEnd: 'socks5' | 'http-connect' | 'http';
  /** "host:port" as the client asked for it. */
  destination: string;
  route: 'tunnel' | 'direct';
  /** The tunnel's gateway; null straight out. */
  gateway: string | null;
  startedAt: Date;
}

/** 0 error, 1 accept, 2 reject, 3 challenge. */
export type RadiusResultType = 0 | 1 | 2 | 3;

/** An error (0) or a rejection (2): the login did not go through. */
export interface RadiusLoginFailed {
  resultType: 0 | 2;
  /** The gateway's or RADIUS server's explanation, when it gave one. */
  message?: string;
  token?: undefined;
  radiusReplyMessage?: undefined;
  radiusLoginCtx?: undefined;
}

/** The login was accepted; pass the token to `setToken`. */
export interface RadiusLoginAccepted {
  resultType: 1;
  /** The token that later tunnel requests must carry; absent when the gateway gave none. */
  token?: string;
  message?: undefined;
  radiusReplyMessage?: undefined;
  radiusLoginCtx?: undefined;
}

/** The server asks for an answer: show the reply message, then call `loginRadiusChallenge`. */
export interface RadiusLoginChallenge {
  resultType: 3;
  /** The question to show the user, such as "Enter the code from your token". */
  radiusReplyMessage?: string;
  /** Pass it back to `loginRadiusChallenge` with the user's answer. */
  radiusLoginCtx: RadiusLoginState;
  message?: undefined;
  token?: undefined;
}

/** What `loginRadius` and `loginRadiusChallenge` resolve with; narrow on `resultType`. */
export type RadiusLoginResult = RadiusLoginFailed | RadiusLoginAccepted | RadiusLoginChallenge;

/**
 * A gateway client: one engine client. It tests gateways, keeps the fastest
 * one in use (connect), logs in through RADIUS and runs a local SOCKS5 proxy
 * whose connections go through the gateway in use, or straight out when none
 * is.
 *
 * While connected, or while its proxy runs, the object stays alive and keeps
 * the process alive; `disconnectGateways` and `stopProxy` let go. Once the
 * application drops an idle client and it is collected, its engine client is
 * released; handles are never reused. `close()` (or `await using`) ends a
 * client at once.
 *
 * One client's calls run in the order they were made, in two groups: the
 * proxy's `startProxy` and `stopProxy`; and `connectGateways`,
 * `disconnectGateways`, `lockGateway`, `unlockGateway`, `setToken` and the logins. A call
 * begins once those made before it in its group have ended, so that the state
 * after the last call is the one it asked for. `disconnectGateways` first cuts
 * short the calls of its group still under way (they reject with code 121).
 * `testGateways` and `getStatus` never wait.
 */
export declare class GatewayClient {
  /**
   * Creates and registers an engine client.
   * @throws {TypeError} when `options` is missing or not an object, or a
   *   field has the wrong type ("onLog expect to be function").
   */
  constructor(options: GatewayClientOptions);

  /**
   * Reads the engine's state without waiting on the network.
   * @throws {GatewayClientError} code 1 when the engine client is gone.
   */
  getStatus(): ClientStatus;

  /**
   * Pings every gateway once, all at the same time, and resolves with one
   * status per gateway (in no particular order) once the slowest answered or
   * timed out. Does not connect the client. A gateway that fails is reported
   * as 'unavailable' with its `reason`, it does not reject.
   * @throws {TypeError} for bad options.
   * Rejects with a GatewayClientError: 101 an empty or repeated gateway
   * name; 111 `caCert` holds no usable certificate. Rejects with
   * `options.signal.reason` when the signal aborts first.
   */
  testGateways(options: TestGatewaysOptions): Promise<GatewayStatus[]>;

  /**
   * Connects: makes a first selection (resolving after it) and then
   * re-selects every `reselectIntervalMs`, calling `onReselect` each time.
   * While connected the process stays alive.
   * @throws {TypeError} for bad options, and when a connect is already in
   *   progress or connected and no `disconnectGateways` was called since
   *   ("another connect in progress").
   * Rejects with a GatewayClientError: 101 an empty or repeated gateway name;
   * 110 already connected; 111 `caCert` holds no usable certificate; 121 a
   * `disconnectGateways` called after it cut it short. Rejects with
   * `options.signal.reason` when the signal aborts first: the client is then
   * not connected.
   */
  connectGateways(options: ConnectGatewaysOptions): Promise<void>;

  /**
   * Stops the periodic selection and resolves once it has ended; no
   * `onReselect` call comes after. Resolves also when not connected. The
   * proxy keeps running and goes straight out from then on. A connect or
   * login still under way is cut short first (it rejects with code 121).
   */
  disconnectGateways(): Promise<void>;

  /**
   * Starts the local proxy: SOCKS5 (CONNECT; user/password when `username`
   * and `password` are given), with `http` also HTTP CONNECT and plain HTTP
   * forwarding on the same port. While it runs the process and this object stay alive, as with a
   * listening net.Server.
   * @throws {TypeError} for bad options.
   * Rejects with a GatewayClientError: 101 `localHost` does not resolve to
   * IPv4 (or to either family with `ipv6`); 106 a proxy is already running; 107 the TCP address cannot be
   * listened on (for example, the port is taken); 99 the UDP port cannot be
   * opened. Rejects with `options.signal.reason` when the signal aborts
   * first: no proxy is left running.
   */
  startProxy(options: StartProxyOptions): Promise<void>;

  /**
   * Replaces the proxy's bypass and block lists (see `StartProxyOptions`):
   * connections routed from now on use them, open ones are untouched. Runs
   * after a `startProxy` or `stopProxy` still under way, in its turn; the
   * next `startProxy` sets the lists of its own options.
   * @throws {TypeError} for a missing object, a list that is not an array of
   *   strings, or a bad pattern ("value 'block' has a bad pattern 'P'").
   */
  setProxyRules(rules: ProxyRules): void;

  /**
   * The running proxy's counts since it started; null while no proxy runs.
   * Read at once, like `getStatus`.
   * @example
   * const s = client.getProxyStats();
   * if (s) console.log(`${s.active} connections, ${s.bytesDown} bytes down`);
   */
  getProxyStats(): ProxyStats | null;

  /** The running proxy's live connections, oldest first; empty while no proxy runs. */
  getConnections(): ProxyConnection[];

  /**
   * Closes one live connection (both of its sockets) of the running proxy.
   * Returns whether it existed; it leaves `getConnections()` once its relay
   * has seen the close, almost at once.
   * @throws {TypeError} when `id` is not a non-negative integer.
   */
  closeConnection(id: number): boolean;

  /**
   * Stops the proxy and resolves once its listener is closed; relays already
   * running go on until their peers close. Resolves also when no proxy runs.
   * Lets the process exit again (unless connected).
   * Rejects with a GatewayClientError 99 when stopping failed.
   */
  stopProxy(): Promise<void>;

  /**
   * Pins tunnels and logins to the named gateway of the connection, whatever
   * later selections choose, until the next connect. A missing, null or
   * empty name is refused like any name that is not configured.
   * @throws {TypeError} when `name` is not a string, null or undefined.
   * @throws {GatewayClientError} 109 not connected; 99 no gateway has that
   *   name ("gateway-selector: invalid gateway name NAME"). Called while a
   *   connect is still under way, it is checked against that connect's
   *   gateways and applied as soon as the connect has succeeded.
   */
  lockGateway(name?: string | null): void;

  /**
   * Ends `lockGateway`'s pin: tunnels and logins follow the selection's
   * choice again, from the last selection on. Nothing happens when no
   * gateway is locked. Ordered like `lockGateway`.
   * @throws {GatewayClientError} 109 not connected.
   */
  unlockGateway(): void;

  /**
   * The token sent with every later tunnel request, on every gateway of the
   * connection; missing or null is the empty string.
   * @throws {TypeError} when `token` is not a string, null or undefined.
   * @throws {GatewayClientError} 109 not connected. Called while a connect is
   *   still under way, it is applied as soon as the connect has succeeded.
   */
  setToken(token?: string | null): void;

  /**
   * Starts a RADIUS login at the gateway in use (the locked one when locked).
   * A missing or null password is sent as the empty string.
   * @throws {TypeError} when `login` is missing or not a string, or `password`
   *   is not a string, null or undefined.
   * Rejects with a GatewayClientError: 109 not connected; 120 the RADIUS
   * exchange with the gateway failed; 20 no gateway is in use
   * ("gateway-selector: active gateway missing"), or another failure without
   * an engine code; 121 a `disconnectGateways` called after it cut it short.
   * Rejects with `options.signal.reason` when the signal aborts first (a
   * login to a silent gateway otherwise waits up to 30 s).
   * @throws {TypeError} when `options` is not an object.
   */
  loginRadius(login: string, password?: string | null, options?: CallOptions): Promise<RadiusLoginResult>;

  /**
   * Answers a challenge. `state` is the `radiusLoginCtx` of the challenge
   * result; it is updated in place, so the same object answers a following
   * challenge too. One answer per state at a time.
   * @throws {TypeError} when `state` is not a RadiusLoginState, `challenge`
   *   is not a string, or the state is busy with another answer.
   * Rejects with a GatewayClientError as `loginRadius` does, or with
   * `options.signal.reason`; the state stays usable either way.
   */
  loginRadiusChallenge(
    state: RadiusLoginState,
    challenge: string,
    options?: CallOptions,
  ): Promise<RadiusLoginResult>;

  /**
   * Ends the client: stops the proxy and disconnects (each after the calls
   * made before it in its group, cutting short a connect or login under
   * way), releases the engine client, and resolves when all of that is done.
   * Calling it again returns the same Promise. Every call made after it
   * rejects, or throws for the synchronous ones, a GatewayClientError with
   * code 1. Where the runtime has `Symbol.asyncDispose` (Node 20 and
   * later), the client's `[Symbol.asyncDispose]()` is this method, so that
   * `await using client = new GatewayClient(...)` closes it at the end of
   * its block; it is not declared here because the symbol needs a newer
   * `lib` than this package asks of its users.
   */
  close(): Promise<void>;
}

/**
 * An engine failure, thrown or rejected by the methods of GatewayClient.
 *
 * Not derived from Error: it has no stack and no name, and
 * `err instanceof Error` is false. Test with
 * `err instanceof GatewayClientError` and read `code` (see `codes`) and
 * `message`. Engine texts are kept as the engine writes them, including
 * misspellings such as "gatway client error code 7: ...".
 */
export declare class GatewayClientError {
  constructor(code?: number, message?: string);
  /** A value of `codes`. */
  code: number;
  /** The engine's text. */
  message: string;
}

/**
 * The state of a RADIUS conversation, handed out by a challenge result and
 * passed back with the answer. Only the addon makes these.
 */
export declare class RadiusLoginState {
  #private;
  private constructor();
  /** The gateway that took the login; answers are refused by any other. */
  readonly gatewayName: string;
  /** The user name of the login. */
  readonly login: string | undefined;
}

/** The `code` of a GatewayClientError, by name. */
export declare const codes: Readonly<{
  /** 1: the engine client is not registered (it was released, or never created). */
  INVALID_HANDLE: 1;
  /** 20: a RADIUS result the binding could not read, or a RADIUS failure without an engine code. */
  RADIUS_UNEXPECTED_RESULT: 20;
  /** 99: a failure without an engine code (e.g. an unknown gateway name to lock, the proxy's UDP port, a failed stop). */
  FAILED: 99;
  /** 101: bad arguments (e.g. an empty or repeated gateway name, a proxy address that does not resolve, a missing RADIUS state). */
  BAD_ARGS: 101;
  /** 106: a proxy is already running. */
  PROXY_RUNNING: 106;
  /** 107: the proxy's TCP address cannot be listened on. */
  PROXY_LISTEN: 107;
  /** 109: the client is not connected. */
  GATEWAY_NOT_CONNECTED: 109;
  /** 110: the client is already connected. */
  GATEWAY_CONNECTED: 110;
  /** 111: `caCert` holds no usable certificate. */
  INVALID_CERTS: 111;
  /** 120: the RADIUS exchange failed (e.g. no gateway in use, a connection or protocol error). */
  RADIUS_LOGIN: 120;
  /** 121: the call was cut short (by a `disconnectGateways` or `close()` called after it; in C, by its cancel token). */
  CALL_CANCELLED: 121;
}>;
