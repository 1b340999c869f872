'use strict';
// Command line parsing for gwclient: option table, value checks, and the one
// error type (UsageError) that main turns into exit status 64. Files named by
// options are read here too, so that a command starts only with everything it
// needs in hand.

const fs = require('node:fs');
const net = require('node:net');
const { parseArgs } = require('node:util');
const { isLoopbackHost } = require('../../control/guard');

class UsageError extends Error {}

const COMMANDS = ['test', 'proxy'];

// Which command takes which option; options of the other command are refused
// rather than silently ignored.
const OPTIONS = {
  gateway: { type: 'string', short: 'g', multiple: true, commands: COMMANDS },
  gateways: { type: 'string', commands: COMMANDS },
  ca: { type: 'string', commands: COMMANDS },
  timeout: { type: 'string', commands: COMMANDS },
  'log-level': { type: 'string', commands: COMMANDS },
  listen: { type: 'string', short: 'l', commands: ['proxy'] },
  interval: { type: 'string', commands: ['proxy'] },
  threshold: { type: 'string', commands: ['proxy'] },
  login: { type: 'string', short: 'u', commands: ['proxy'] },
  'password-file': { type: 'string', commands: ['proxy'] },
  token: { type: 'string', commands: ['proxy'] },
  'token-file': { type: 'string', commands: ['proxy'] },
  lock: { type: 'string', commands: ['proxy'] },
  user: { type: 'string', commands: ['proxy'] },
  'proxy-password-file': { type: 'string', commands: ['proxy'] },
  http: { type: 'boolean', commands: ['proxy'] },
  'no-direct': { type: 'boolean', commands: ['proxy'] },
  failover: { type: 'boolean', commands: ['proxy'] },
  'spare-tunnels': { type: 'string', commands: ['proxy'] },
  'early-reply': { type: 'boolean', commands: ['proxy'] },
  bypass: { type: 'string', multiple: true, commands: ['proxy'] },
  block: { type: 'string', multiple: true, commands: ['proxy'] },
  json: { type: 'boolean', commands: COMMANDS },
  verbose: { type: 'boolean', commands: ['proxy'] },
  control: { type: 'string', commands: ['proxy'] },
  'control-secret': { type: 'string', commands: ['proxy'] },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'V' },
};

// Options that may come from the environment instead, for a service or a
// container that sets them once for every run. The command line wins; an
// empty variable counts as unset.
const ENVIRONMENT = {
  ca: 'GWCLIENT_CA',
  'proxy-password-file': 'GWCLIENT_PROXY_PASSWORD_FILE',
};

const DEFAULT_LISTEN = '127.0.0.1:1080';
const INT32_MAX = 2 ** 31 - 1;

// parseArgs reports in long sentences made for developers; the user gets
// the short form.
function parseArgsMessage(err) {
  const opt = /'(?:-\w, )?(--?[^' ,]+)/.exec(err.message);
  const name = opt ? opt[1] : '';
  switch (err.code) {
    case 'ERR_PARSE_ARGS_UNKNOWN_OPTION':
      return `unknown option '${name}'`;
    case 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE':
      return /argument missing/.test(err.message)
        ? `option '${name}' needs a value`
        : `option '${name}' takes no value`;
    case 'ERR_PARSE_ARGS_UNEXPECTED_POSITIONAL':
      return 'unexpected argument';
    default:
      return err.message;
  }
}

function integer(option, text, min, max) {
  if (text === undefined) return undefined;
  if (!/^\d+$/.test(text) || Number(text) < min || Number(text) > max) {
    throw new UsageError(`--${option}: expected a whole number from ${min} to ${max}, got '${text}'`);
  }
  return Number(text);
}

// `where` names the option or the environment variable the file came from.
function readText(where, file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw new UsageError(`${where}: cannot read '${file}': ${err.code || err.message}`);
  }
}

// The file an option names, from the command line or else the environment:
// { file, where } or undefined.
function fileOption(values, env, option) {
  if (values[option] !== undefined) return { file: values[option], where: `--${option}` };
  const name = ENVIRONMENT[option];
  if (env[name]) return { file: env[name], where: name };
  return undefined;
}

// "HOST:PORT" or "[IPv6]:PORT" -> { host, port } (port as a number), or null.
function splitHostPort(text) {
  const m = /^(?:\[([^\]]*)\]|([^:[\]]*)):(\d{1,5})$/.exec(text);
  if (!m || Number(m[3]) > 65535) return null;
  return { host: m[1] !== undefined ? m[1] : m[2], port: Number(m[3]) };
}

function checkAddress(where, address) {
  const hp = splitHostPort(address);
  if (!hp || hp.host === '' || hp.port === 0) {
    throw new UsageError(`${where}: '${address}' is not a HOST:PORT gateway address`);
  }
}

// --gateway NAME=HOST:PORT, or just HOST:PORT (the engine then names it
// "gateway://HOST:PORT").
function gatewayOption(text) {
  const eq = text.indexOf('=');
  const name = eq >= 0 ? text.slice(0, eq) : '';
  const address = eq >= 0 ? text.slice(eq + 1) : text;
  if (eq === 0) throw new UsageError(`--gateway: empty name in '${text}' (use NAME=HOST:PORT)`);
  checkAddress('--gateway', address);
  return name ? { name, address } : { address };
}

function gatewaysFile(file) {
  let list;
  try {
    list = JSON.parse(readText('--gateways', file));
  } catch (err) {
    if (err instanceof UsageError) throw err;
    throw new UsageError(`--gateways: '${file}' is not JSON: ${err.message}`);
  }
  if (!Array.isArray(list)) throw new UsageError(`--gateways: '${file}' must hold an array of {"name", "address"}`);
  return list.map((g, i) => {
    const where = `--gateways: '${file}' entry ${i + 1}`;
    if (!g || typeof g !== 'object' || typeof g.address !== 'string') {
      throw new UsageError(`${where} needs an "address" string`);
    }
    if (g.name !== undefined && typeof g.name !== 'string') throw new UsageError(`${where}: "name" must be a string`);
    checkAddress(where, g.address);
    return g.name ? { name: g.name, address: g.address } : { address: g.address };
  });
}

// The proxy's address. A bare port means loopback; every address (0.0.0.0,
// an empty host or [::]) is only ever used when written out, and is flagged
// so that the command can warn. A bracketed IPv6 address is what asks the
// proxy for IPv6; [::] takes IPv4 connections too.
function listenOption(text) {
  const hp = /^\d+$/.test(text) ? { host: '127.0.0.1', port: Number(text) } : splitHostPort(text);
  if (!hp || hp.port > 65535) throw new UsageError(`--listen: expected HOST:PORT, got '${text}'`);
  const ipv6 = net.isIPv6(hp.host);
  const host = hp.host === '' ? '0.0.0.0' : hp.host;
  return { host, port: hp.port, ipv6, everyAddress: host === '0.0.0.0' || host === '::' };
}

// Returns { help: true } | { version: true } | { command, ...settings }.
// Throws UsageError.
function parseCommandLine(argv, env = process.env) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true });
  } catch (err) {
    if (argv.includes('--help') || argv.includes('-h')) return { help: true };
    throw new UsageError(parseArgsMessage(err));
  }
  const { values, positionals } = parsed;
  if (values.help) return { help: true };
  if (values.version) return { version: true };
  if (positionals.length === 0) throw new UsageError(`a command is needed: ${COMMANDS.join(' or ')}`);
  const [command, ...extra] = positionals;
  if (!COMMANDS.includes(command)) throw new UsageError(`unknown command '${command}'`);
  if (extra.length) throw new UsageError(`unexpected argument '${extra[0]}'`);
  for (const name of Object.keys(values)) {
    const allowed = OPTIONS[name].commands;
    if (allowed && !allowed.includes(command)) throw new UsageError(`option '--${name}' is not used by '${command}'`);
  }

  const gateways = [
    ...(values.gateways !== undefined ? gatewaysFile(values.gateways) : []),
    ...(values.gateway || []).map(gatewayOption),
  ];
  if (gateways.length === 0) throw new UsageError('no gateway given (--gateway NAME=HOST:PORT or --gateways FILE)');
  const names = new Set();
  for (const g of gateways) {
    const name = g.name || `gateway://${g.address}`;
    if (names.has(name)) throw new UsageError(`gateway '${name}' is given twice`);
    names.add(name);
  }

  const ca = fileOption(values, env, 'ca');
  const settings = {
    command,
    gateways,
    caCert: ca ? readText(ca.where, ca.file) : '',
    pingTimeoutMs: integer('timeout', values.timeout, 1, INT32_MAX),
    // 4 passes the engine's own "nothing" through.
    logLevel: integer('log-level', values['log-level'], 0, 4) ?? 1,
    json: values.json === true,
  };
  if (command === 'test') return settings;

  if (values.token !== undefined && values['token-file'] !== undefined) {
    throw new UsageError("'--token' and '--token-file' exclude each other");
  }
  let token;
  if (values['token-file'] !== undefined) token = readText('--token-file', values['token-file']).trim();
  else token = values.token;
  if (token !== undefined && values.login !== undefined) {
    throw new UsageError("'--login' and a token exclude each other: a login brings its own token");
  }
  if (values['password-file'] !== undefined && values.login === undefined) {
    throw new UsageError("'--password-file' needs '--login USER'");
  }
  let password;
  if (values['password-file'] !== undefined) {
    // One trailing line end is the file's, not the password's.
    password = readText('--password-file', values['password-file']).replace(/\r?\n$/, '');
  }
  if (values.login === '') throw new UsageError('--login: the user name is empty');
  if (values.lock === '') throw new UsageError('--lock: the gateway name is empty');
  if (values['proxy-password-file'] !== undefined && values.user === undefined) {
    throw new UsageError("'--proxy-password-file' needs '--user NAME'");
  }
  if (values.user === '') throw new UsageError('--user: the user name is empty');
  let proxyPassword;
  // Without --user the variable is someone else's setting, not a mistake.
  const proxyPasswordFile = values.user !== undefined ? fileOption(values, env, 'proxy-password-file') : undefined;
  if (proxyPasswordFile) {
    const { file, where } = proxyPasswordFile;
    proxyPassword = readText(where, file).replace(/\r?\n$/, '');
    if (proxyPassword === '') throw new UsageError(`${where}: '${file}' holds no password`);
  }

  return {
    ...settings,
    listen: listenOption(values.listen ?? DEFAULT_LISTEN),
    reselectIntervalMs: integer('interval', values.interval, 1, INT32_MAX),
    pingThreasholdMs: integer('threshold', values.threshold, 0, INT32_MAX),
    login: values.login,
    password,
    token,
    lock: values.lock,
    proxyUser: values.user,
    proxyPassword,
    http: values.http === true,
    allowDirect: values['no-direct'] !== true,
    failover: values.failover === true,
    spareTunnels: integer('spare-tunnels', values['spare-tunnels'], 0, 8),
    earlyReply: values['early-reply'] === true,
    bypass: patternList('bypass', values.bypass),
    block: patternList('block', values.block),
    verbose: values.verbose === true,
    ...controlOptions(values),
  };
}

// --control HOST:PORT (a bare port means loopback) and --control-secret FILE.
// Only loopback is served without a secret: anyone else who could reach the
// port could cut connections and read where this host connects.
function controlOptions(values) {
  if (values['control-secret'] !== undefined && values.control === undefined) {
    throw new UsageError("'--control-secret' needs '--control HOST:PORT'");
  }
  if (values.control === undefined) return {};
  const text = values.control;
  const hp = /^\d+$/.test(text) ? { host: '127.0.0.1', port: Number(text) } : splitHostPort(text);
  if (!hp || hp.host === '' || hp.port > 65535) throw new UsageError(`--control: expected HOST:PORT, got '${text}'`);
  let secret;
  if (values['control-secret'] !== undefined) {
    secret = readText('--control-secret', values['control-secret']).replace(/\r?\n$/, '');
    if (secret === '' || /\s/.test(secret)) {
      throw new UsageError(`--control-secret: '${values['control-secret']}' must hold one word of at least one character`);
    }
  }
  if (secret === undefined && !isLoopbackHost(hp.host)) {
    throw new UsageError(`--control: ${hp.host} is not a loopback address; another address needs --control-secret FILE`);
  }
  return { control: { host: hp.host, port: hp.port }, controlSecret: secret };
}

// --bypass LIST / --block LIST: comma-separated, repeatable; the patterns
// themselves are checked by the addon when the proxy starts.
function patternList(name, given) {
  if (given === undefined) return undefined;
  const patterns = given.flatMap((list) => list.split(',')).map((p) => p.trim());
  if (patterns.some((p) => p === '')) throw new UsageError(`--${name}: an empty pattern in '${given.join(',')}'`);
  return patterns;
}

module.exports = { parseCommandLine, UsageError, DEFAULT_LISTEN };
