// The control server of a GatewayClient: a JSON API, server-sent event
// streams, Prometheus metrics, a PAC file and a dashboard page.

import type { GatewayClient, ReselectEvent } from '../index';

export interface ControlOptions {
  /**
   * Address to listen on; default "127.0.0.1". Anything but a loopback
   * address or "localhost" needs `secret`, else `serve` rejects.
   */
  host?: string;
  /** Default 0: a free port, read back from `address`. */
  port?: number;
  /**
   * When given, every request but the page itself must carry
   * `Authorization: Bearer SECRET`; the page asks for it once per tab.
   * Without it only loopback clients addressing a loopback name are served.
   * Never logged nor sent back.
   */
  secret?: string;
  /** Whether the proxy takes HTTP too (startProxy's `http`): the PAC file then offers it. */
  http?: boolean;
  /** The proxy's lists as started (startProxy's `bypass` and `block`); later changes go through the server. */
  bypass?: string[];
  block?: string[];
  /** The gateway locked before the server started, if any. */
  locked?: string | null;
  /** The largest request body taken, in bytes; default 65536. */
  bodyLimit?: number;
}

export declare class ControlServer {
  /** The listening address. */
  readonly address: { host: string; port: number; family: string } | null;
  /** "http://host:port/", the dashboard. */
  readonly url: string | null;
  /** Pass each event of the client's `onReselect` here: the ping history and the streams follow it. */
  reselect(event: ReselectEvent): void;
  /** Pass each line of the client's `onLog` here: the log stream shows it. */
  log(level: number, message: string, time?: Date): void;
  /** Stops listening and ends every stream and connection. */
  close(): Promise<void>;
}

/** Starts a control server for `client`. */
export declare function serve(client: GatewayClient, options?: ControlOptions): Promise<ControlServer>;
