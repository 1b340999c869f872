'use strict';
// The two gwclient commands. Each returns the process exit status:
// 0 done, 1 the gateways said no (none answered, login refused),
// 2 an engine error (printed as "gwclient: error CODE: MESSAGE"),
// 130 interrupted (Ctrl-C at a question, or during the test pass).
//
// Data lines (the table, "proxy listening on ...", reselections, status) go
// to standard output; notes, warnings, prompts and errors to standard error,
// next to the engine's own log lines, which gwclient prints itself so that
// both streams carry the same time format. Passwords, tokens and challenge
// answers are never printed.

const {
  gatewayTable, reselectLine, statusBlock, gatewayJSON, reselectJSON, statusJSON,
  selectionKey, logLine, listeningJSON, loginJSON,
} = require('./format');
const { SecretPrompter, InputClosedError, InterruptedError, watchKeys } = require('./prompt');

const EXIT_OK = 0;
const EXIT_REFUSED = 1;
const EXIT_ERROR = 2;

const EXIT_INTERRUPTED = 130;

function note(text) {
  process.stderr.write(`gwclient: ${text}\n`);
}

function out(text) {
  process.stdout.write(`${text}\n`);
}

// Loaded only when a command runs, so that --help and usage errors work
// without a built addon.
function loadAddon() {
  return require('../../index.js');
}

function newClient(GatewayClient, settings, write = (text) => process.stderr.write(text), tap = null) {
  return new GatewayClient({
    logLevel: settings.logLevel,
    onLog: (level, message, time) => {
      write(logLine(level, message, time));
      if (tap) tap(level, message, time);
    },
  });
}

// Engine lines reach onLog through a queue that the event loop empties; the
// engine's own logger wrote its last lines out at exit, and a couple of turns
// do the same for the lines still queued here.
function logSettled() {
  return new Promise((resolve) => setImmediate(() => setImmediate(resolve)));
}

// Prints an error thrown by the addon; returns the exit status for it.
function reportError(err, GatewayClientError) {
  if (GatewayClientError && err instanceof GatewayClientError) {
    note(`error ${err.code}: ${err.message}`);
  } else {
    note(`error: ${err && err.message ? err.message : String(err)}`);
  }
  return EXIT_ERROR;
}

async function runTest(settings) {
  const { GatewayClient, GatewayClientError } = loadAddon();
  // Ctrl-C cuts the pass short (its connections are closed) instead of
  // leaving pings to run to their time-out; a second one does not wait even
  // for that.
  const cancel = new AbortController();
  const onSigint = () => {
    if (cancel.signal.aborted) {
      note('stopping now');
      process.exit(EXIT_INTERRUPTED);
    }
    cancel.abort();
  };
  process.on('SIGINT', onSigint);
  let status;
  try {
    const client = newClient(GatewayClient, settings);
    const statuses = await client.testGateways({
      gateways: settings.gateways,
      caCert: settings.caCert,
      ...(settings.pingTimeoutMs !== undefined && { pingTimeoutMs: settings.pingTimeoutMs }),
      signal: cancel.signal,
    });
    if (settings.json) for (const line of gatewayJSON(statuses, settings.gateways)) out(line);
    else out(gatewayTable(statuses, settings.gateways));
    status = statuses.some((s) => s.connectionStatus === 'ok') ? EXIT_OK : EXIT_REFUSED;
  } catch (err) {
    if (cancel.signal.aborted && err === cancel.signal.reason) {
      note('test cancelled');
      status = EXIT_INTERRUPTED;
    } else {
      status = reportError(err, GatewayClientError);
    }
  } finally {
    process.removeListener('SIGINT', onSigint);
  }
  await logSettled();
  return status;
}

// Starts the proxy; returns the port it listens on, which for port 0 is the
// one the system gave it.
async function startProxy(client, listen, extra) {
  await client.startProxy({
    localHost: listen.host,
    localPort: String(listen.port),
    ...(listen.ipv6 && { ipv6: true }),
    ...extra,
  });
  const { proxyAddress } = client.getStatus();
  const m = proxyAddress ? /:(\d+)$/.exec(proxyAddress) : null;
  return m ? Number(m[1]) : listen.port;
}

function questionFor(label, fallback) {
  const text = (label || fallback).trim();
  return /[:?>]$/.test(text) ? `${text} ` : `${text}: `;
}

function activeStatus(client) {
  const st = client.getStatus();
  return (st.gatewaysStatus || []).find((s) => s.name === st.activeGatewayName) || null;
}

// The RADIUS conversation at the gateway in use. Returns true once the token
// is applied; prints why and returns false when the login was refused.
// `report(result, gatewayName)` gets the final answer, whichever it is.
async function radiusLogin(client, settings, prompter, report) {
  const active = activeStatus(client);
  let password = settings.password;
  if (password === undefined) {
    const label = active && active.radiusInfo ? active.radiusInfo.labelPass : '';
    password = await prompter.ask(questionFor(label, 'Password'));
  }
  let r = await client.loginRadius(settings.login, password);
  while (r.resultType === 3) {
    const answer = await prompter.ask(questionFor(r.radiusReplyMessage, 'Challenge'));
    r = await client.loginRadiusChallenge(r.radiusLoginCtx, answer);
  }
  report(r, active ? active.name : null);
  if (r.resultType === 1) {
    if (r.token !== undefined) client.setToken(r.token);
    note(`logged in as ${settings.login} at ${active ? active.name : 'the gateway'}`);
    return true;
  }
  const what = r.resultType === 2 ? 'login rejected' : 'login failed';
  note(r.message ? `${what}: ${r.message}` : what);
  return false;
}

async function runProxy(settings) {
  const { GatewayClient, GatewayClientError } = loadAddon();
  const { listen } = settings;
  const listenText = () => `${listen.ipv6 ? `[${listen.host}]` : listen.host}:${listen.port}`;
  if (listen.everyAddress) {
    note(`warning: the proxy will listen on every address of this host (${listenText()}); `
      + 'anyone who can reach it can use the gateways through it');
  }

  const stop = new AbortController();
  let signals = 0;
  const onSignal = () => {
    signals += 1;
    if (signals > 1) {
      note('stopping now');
      process.exit(130);
    }
    stop.abort();
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  let client;
  // The --control server, once it listens; it sees every selection and log line.
  let control = null;
  let connected = false;
  let proxyRunning = false;
  let restoreKeys = () => {};
  const prompter = new SecretPrompter({ signal: stop.signal });
  // Periodic lines, and the engine's, wait while a prompt is open, so that
  // they neither write over the question nor land between it and the
  // answer; they follow it.
  const held = [];
  const data = (text) => {
    if (prompter.busy) held.push(() => out(text));
    else out(text);
  };
  const engineLine = (text) => {
    if (prompter.busy) held.push(() => process.stderr.write(text));
    else process.stderr.write(text);
  };
  prompter.onIdle = () => {
    for (const write of held.splice(0)) write();
  };
  // A pass that finds everything as the last one did prints nothing unless
  // asked to; the first pass after connecting always does.
  let lastSelection = null;
  const onReselect = (ev) => {
    if (control) control.reselect(ev);
    const key = selectionKey(ev);
    const changed = key !== lastSelection || ev.from !== ev.to;
    lastSelection = key;
    if (!changed && !settings.verbose) return;
    data(settings.json ? reselectJSON(ev, settings.gateways) : reselectLine(ev, settings.gateways));
  };
  const printStatus = () => {
    try {
      const st = client.getStatus();
      const stats = client.getProxyStats();
      data(settings.json ? statusJSON(st, settings.gateways, new Date(), stats, client.getConnections())
        : statusBlock(st, listenText(), settings.gateways, new Date(), stats));
    } catch (err) {
      reportError(err, GatewayClientError);
    }
  };
  // Installing a listener also keeps SIGUSR1 from starting node's inspector.
  process.on('SIGUSR1', () => {
    if (client) printStatus();
  });

  let status = EXIT_OK;
  try {
    client = newClient(GatewayClient, settings, engineLine, (level, message, time) => {
      if (control) control.log(level, message, time);
    });
    await client.connectGateways({
      gateways: settings.gateways,
      caCert: settings.caCert,
      ...(settings.pingTimeoutMs !== undefined && { pingTimeoutMs: settings.pingTimeoutMs }),
      ...(settings.reselectIntervalMs !== undefined && { reselectIntervalMs: settings.reselectIntervalMs }),
      ...(settings.pingThreasholdMs !== undefined && { pingThreasholdMs: settings.pingThreasholdMs }),
      onReselect,
      ...(settings.failover && { failover: true }),
    });
    connected = true;
    if (settings.lock !== undefined) client.lockGateway(settings.lock);

    const active = activeStatus(client);
    if (!active) {
      note('warning: no gateway answered; connections go straight out from this host until one does');
    } else if (active.radiusInfo && settings.login === undefined && settings.token === undefined) {
      note(`gateway ${active.name} asks for a RADIUS login (--login USER)`);
    }
    if (settings.token !== undefined) client.setToken(settings.token);
    if (settings.login !== undefined && !stop.signal.aborted) {
      const report = (result, gateway) => {
        if (settings.json) data(loginJSON(settings.login, gateway, result));
      };
      const ok = await radiusLogin(client, settings, prompter, report);
      if (!ok) status = EXIT_REFUSED;
    }
    // Only the options given are passed: without them the proxy is the plain one.
    const extra = {
      ...(settings.http && { http: true }),
      ...(!settings.allowDirect && { allowDirect: false }),
      ...(settings.spareTunnels && { spareTunnels: settings.spareTunnels }),
      ...(settings.earlyReply && { earlyReply: true }),
      ...(settings.bypass && { bypass: settings.bypass }),
      ...(settings.block && { block: settings.block }),
    };
    if (settings.proxyUser !== undefined && status === EXIT_OK && !stop.signal.aborted) {
      const password = settings.proxyPassword ?? await prompter.ask(`Proxy password for ${settings.proxyUser}: `);
      if (password === '') {
        note('the proxy password is empty');
        status = EXIT_REFUSED;
      } else {
        Object.assign(extra, { username: settings.proxyUser, password });
      }
    }
    prompter.close();

    if (status === EXIT_OK && !stop.signal.aborted) {
      listen.port = await startProxy(client, listen, extra);
      proxyRunning = true;
      if (settings.json) out(listeningJSON(listenText()));
      else out(`proxy listening on ${listenText()}`);
      if (settings.control) {
        control = await require('../../control').serve(client, {
          ...settings.control,
          secret: settings.controlSecret,
          http: settings.http,
          bypass: settings.bypass,
          block: settings.block,
          locked: settings.lock,
        });
        if (settings.json) out(JSON.stringify({ event: 'control', time: new Date().toISOString(), url: control.url }));
        else out(`control listening on ${control.url}`);
      }
      restoreKeys = watchKeys(process.stdin, { onStatus: printStatus, onQuit: () => stop.abort() });
      if (!stop.signal.aborted) {
        await new Promise((resolve) => stop.signal.addEventListener('abort', resolve, { once: true }));
      }
    }
  } catch (err) {
    // Only a prompt fails this way: Ctrl-C or a signal while it was open.
    if (err instanceof InterruptedError) status = EXIT_INTERRUPTED;
    else if (err instanceof InputClosedError) {
      note(err.message);
      status = EXIT_REFUSED;
    } else status = reportError(err, GatewayClientError);
  }

  restoreKeys();
  prompter.close();
  try {
    if (control) await control.close();
    if (proxyRunning) await client.stopProxy();
    if (connected) await client.disconnectGateways();
  } catch (err) {
    status = reportError(err, GatewayClientError);
  }
  await logSettled();
  return status;
}

module.exports = { runTest, runProxy };
