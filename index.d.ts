// Type declarations of the native addon's JavaScript API.
//
// Every method that may wait on the network returns a Promise that rejects with
// a GatewayClientError; getStatus, lockGateway and setToken throw one instead.
// Bad arguments throw a TypeError synchronously in both cases.

/** Options of `new GatewayClient(options)`; every field is optional. */
export interface GatewayClientOptions {
  /** Log threshold on standard error: 0 debug, 1 info and errors (default), 3 errors only. */
  logLevel?: number;
  /** Default 10. */
  tcpTimeoutSec?: number;
  /** Default 10. */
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
  labelUser: string;
  labelPass: string;
  realmPrefix: string;
  realmSuffix: string;
}

/** The result of pinging one gateway. */
export interface GatewayStatus {
  name: string;
  address: string;
  connectionStatus: 'ok' | 'unavailable';
  /** Ping time in milliseconds; -1 when the gateway did not answer. */
  pingMs: number;
  /** null when the gateway needs no RADIUS login (or did not answer). */
  radiusInfo: RadiusInfo | null;
}

/** What `getStatus` returns. */
export interface ClientStatus {
  proxyRunning: boolean;
  /** True when no gateway is in use: proxied connections go straight out. */
  directConn: boolean;
  activeGatewayName: string | null;
  /** null while not connected; in no particular order (sort by name if needed). */
  gatewaysStatus: GatewayStatus[] | null;
}

export interface TestGatewaysOptions {
  gateways: GatewayOptions[];
  /** PEM text of the CA certificates the gateways' certificates must chain to; empty: the system's roots. */
  caCert?: string;
  /** Default 4000. */
  pingTimeoutMs?: number;
}

/** The argument of `onReselect`, after every periodic selection (also when nothing changed). */
export interface ReselectEvent {
  /** The gateway in use before the selection. */
  from: string;
  /** The gateway in use after it; equal to `from` when nothing changed. */
  to: string;
  gatewaysStatus: GatewayStatus[];
}

export interface ConnectGatewaysOptions extends TestGatewaysOptions {
  /** Default 5000. */
  reselectIntervalMs?: number;
  /** Default 20. The key is spelled this way by the engine. */
  pingThreasholdMs?: number;
  /** Called on the JavaScript thread; its return value is ignored. */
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

export interface StartProxyOptions {
  /** Must resolve to an IPv4 address. */
  localHost: string;
  /** A decimal port number, as a string. */
  localPort: string;
  /**
   * With `password`, both non-empty: SOCKS5 clients must log in with
   * user/password (and HTTP clients with `Proxy-Authorization: Basic`).
   * Giving only one of the two, or an empty one, is a TypeError. At most
   * 255 bytes each.
   */
  username?: string;
  password?: string;
  /** Default false. When true, HTTP CONNECT requests are served on the same port. */
  http?: boolean;
  /**
   * Default true. When false, a CONNECT while no gateway is in use is refused
   * (SOCKS5 reply 3, HTTP 503) instead of going straight out.
   */
  allowDirect?: boolean;
}

/** 0 error, 1 accept, 2 reject, 3 challenge. */
export type RadiusResultType = 0 | 1 | 2 | 3;

/** An error (0) or a rejection (2): the login did not go through. */
export interface RadiusLoginFailed {
  resultType: 0 | 2;
  message?: string;
  token?: undefined;
  radiusReplyMessage?: undefined;
  radiusLoginCtx?: undefined;
}

/** The login was accepted; pass the token to `setToken`. */
export interface RadiusLoginAccepted {
  resultType: 1;
  token?: string;
  message?: undefined;
  radiusReplyMessage?: undefined;
  radiusLoginCtx?: undefined;
}

/** The server asks for an answer: show the reply message, then call `loginRadiusChallenge`. */
export interface RadiusLoginChallenge {
  resultType: 3;
  radiusReplyMessage?: string;
  radiusLoginCtx: RadiusLoginState;
  message?: undefined;
  token?: undefined;
}

/** What `loginRadius` and `loginRadiusChallenge` resolve with; narrow on `resultType`. */
export type RadiusLoginResult = RadiusLoginFailed | RadiusLoginAccepted | RadiusLoginChallenge;

/** A gateway client: one engine client, which lives as long as the process. */
export declare class GatewayClient {
  constructor(options: GatewayClientOptions);

  /** Reads the engine's state without waiting on the network. */
  getStatus(): ClientStatus;

  /** Pings every gateway once; resolves with one status per gateway. */
  testGateways(options: TestGatewaysOptions): Promise<GatewayStatus[]>;

  /**
   * Starts gateway selection. While connected the process stays alive;
   * a second call before `disconnectGateways` throws a TypeError.
   */
  connectGateways(options: ConnectGatewaysOptions): Promise<void>;
  disconnectGateways(): Promise<void>;

  startProxy(options: StartProxyOptions): Promise<void>;
  stopProxy(): Promise<void>;

  /** Pins tunnels and logins to the named gateway; throws GatewayClientError. */
  lockGateway(name?: string | null): void;
  /** The token sent with every tunnel request; throws GatewayClientError. */
  setToken(token?: string | null): void;

  /** A missing or null password is sent as the empty string. */
  loginRadius(login: string, password?: string | null): Promise<RadiusLoginResult>;
  loginRadiusChallenge(state: RadiusLoginState, challenge: string): Promise<RadiusLoginResult>;
}

/** An engine failure. Not derived from Error: it has no stack and no name. */
export declare class GatewayClientError {
  constructor(code?: number, message?: string);
  code: number;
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
  readonly login: string | undefined;
}
