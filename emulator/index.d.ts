// Types of gateway-client/emulator: a gateway server for tests, speaking the
// gateway protocol over TLS on loopback, whose answers a test scripts and
// whose received requests it reads back.

/** A certificate and its private key, PEM text. */
export interface CertPair {
  cert: string;
  key: string;
}

/** What `generateCerts` makes (EC P-256 keys, made with the openssl command line). */
export interface TestCerts {
  /** CA "default": signs `default` and `wrong-host`. Pass it as `caCert`. */
  caPem: string;
  /** CA "other": unrelated to the default CA; signs `other-ca`. */
  otherCaPem: string;
  /** For 127.0.0.1, ::1 and localhost, by the default CA: a gateway that verifies. */
  default: CertPair;
  /** The same names by the other CA: fails with "unable to get local issuer certificate". */
  'other-ca': CertPair;
  /** Only DNS:other.example, by the default CA: fails the host check. */
  'wrong-host': CertPair;
}

/** Makes a new set of test certificates; nothing is left on disk. */
export declare function generateCerts(): TestCerts;
/** One set per process, made on first use; emulators use it unless given `certs`. */
export declare function sharedCerts(): TestCerts;

/**
 * How one answer behaves. 'ok' answers normally (after `delayMs`); 'silent'
 * reads the request and never answers nor closes; 'close' closes right after
 * reading; 'cut' announces more body bytes than it sends and stays open;
 * 'hang' answers and never closes; 'reset' aborts the TCP connection;
 * 'error' answers with an error message ({"Message": errorMessage, "Code": 1}).
 */
export type AnswerMode = 'ok' | 'silent' | 'error' | 'cut' | 'close' | 'hang' | 'reset';

/** Options shared by the scripted answers. */
export interface AnswerOptions {
  delayMs?: number;
  /** The message of mode 'error'; default "gateway error". */
  errorMessage?: string;
  /** The type of an ordinary answer; default 0. */
  responseType?: number;
  /** Replace the answer's type and body verbatim. */
  rawType?: number;
  rawBody?: string;
  /** For 'cut': the body length announced; default body length + 16. */
  announceLength?: number;
}

/** The answer to status requests, which the client's pings are. */
export interface StatusScript extends AnswerOptions {
  mode?: AnswerMode;
  /**
   * Present: the gateway asks for a RADIUS login, with these labels, e.g.
   * { label_user: 'User', label_password: 'Password', realm_prefix: '', realm_suffix: '@corp' }.
   */
  radiusSettings?: Record<string, string> | null;
}

/** The answer to tunnel (connect) requests. */
export interface ConnectScript extends AnswerOptions {
  mode?: AnswerMode | 'connect_error' | 'auth_error' | 'both';
  /** true: the tunnel continues in plain TCP after the answer; default false (inside TLS). */
  stopTls?: boolean;
  /** A request without this token is answered {"auth_error": "invalid token"}. */
  requireToken?: string;
  /** The text of mode 'connect_error'/'both'; default "dial tcp: connection refused". */
  connectError?: string;
  /** The text of mode 'auth_error'/'both'; default "invalid token". */
  authError?: string;
  /** Base64 bytes sent right after the answer, in the same write. */
  dataAfterAnswer?: string;
}

/**
 * One RADIUS answer: { body } (e.g. { type: 1, token: 't' } accept,
 * { type: 2, server_reply: 'denied' } reject, { type: 3, server_reply:
 * 'Code?', radius_server_id: 's', state: base64 } challenge,
 * { type: 0, error_msg: '...' } error), or { error: 'text' }, optionally with
 * delayMs or a mode.
 */
export interface RadiusAnswer {
  body?: Record<string, unknown>;
  type?: number;
  error?: string;
  rawBody?: string;
  delayMs?: number;
  mode?: 'silent' | 'close' | 'cut' | 'hang' | 'reset';
}

/** Everything optional; the defaults are a healthy gateway that accepts any login with token "tok-1". */
export interface EmulatorScript {
  status?: StatusScript;
  connect?: ConnectScript;
  /** Answers used in order per kind, the last one repeating. */
  radius?: { login?: RadiusAnswer[]; challenge?: RadiusAnswer[] };
}

/** One request the emulator received. */
export interface ReceivedRequest {
  /** 0 connect, 2 status, 3 RADIUS login, 4 RADIUS challenge. */
  type: number;
  /** The JSON body, e.g. { login, pass } for a login or { dst_addr, dst_port, token } for a connect. */
  body: any;
  /** Date.now() when it was read. */
  at: number;
  /** The TLS server name the client sent, if any. */
  servername: string | null;
  tlsVersion: string | null;
}

export interface GatewayEmulatorOptions {
  /** A label for its messages; default 'gw'. */
  name?: string;
  /** Default '127.0.0.1'. */
  host?: string;
  /** Default 0: a free port, read back from `address` after `start`. */
  port?: number;
  /** Which certificate of `certs` it serves; default 'default'. */
  cert?: 'default' | 'other-ca' | 'wrong-host';
  /** Default `sharedCerts()`. */
  certs?: TestCerts;
  script?: EmulatorScript;
  /** Pin one TLS version, e.g. 'TLSv1.2'. */
  tlsVersion?: 'TLSv1.2' | 'TLSv1.3';
}

export declare class GatewayEmulator {
  constructor(options?: GatewayEmulatorOptions);
  /** Listens; resolves with the port. */
  start(): Promise<number>;
  /**
   * Goes down as a gateway would: the listener and every connection close,
   * tunnels included; with { reset: true } connections are reset instead.
   */
  stop(options?: { reset?: boolean }): Promise<void>;
  /** "host:port", for `GatewayOptions.address`. */
  readonly address: string;
  /** Replaces the script; the RADIUS answer lists start again from their first entry. */
  setScript(script?: EmulatorScript): void;
  /** Every request received since start or `resetRecords`, in order. */
  requests: ReceivedRequest[];
  /** TCP connections accepted since start or `resetRecords`. */
  connections: number;
  /** The most status requests in progress at once. */
  maxConcurrentStatus: number;
  /** TLS handshakes completed, and those that resumed a session. */
  handshakes: number;
  resumedHandshakes: number;
  /** Connections open now that have sent no request yet (spares a client keeps ready). */
  readonly waiting: number;
  /** Ends the connections that have sent no request yet, as a gateway tired of waiting would. */
  closeWaiting(): void;
  /** Empties `requests` and the counters. */
  resetRecords(): void;
}
