'use strict';
// gwclient entry: parses the command line, runs the command, and turns its
// outcome into the exit status (0, 1, 2; 64 for usage errors; 130 interrupted).

const path = require('node:path');
const { parseCommandLine, UsageError, DEFAULT_LISTEN } = require('./args');

const EXIT_USAGE = 64;

const HELP = `Usage:
  gwclient test  GATEWAYS [--ca FILE] [--timeout MS] [--log-level N] [--json]
  gwclient proxy GATEWAYS [--ca FILE] [--timeout MS] [--log-level N] [--json]
                 [--listen HOST:PORT] [--interval MS] [--threshold MS]
                 [--login USER [--password-file FILE] | --token TOKEN | --token-file FILE]
                 [--lock NAME] [--user NAME [--proxy-password-file FILE]]
                 [--http] [--no-direct] [--failover] [--spare-tunnels N] [--early-reply]
                 [--bypass LIST] [--block LIST] [--verbose]
                 [--control HOST:PORT [--control-secret FILE]]
  gwclient --help | --version

Commands:
  test    Ping every gateway once and print a table: name, address, state,
          ping time, the RADIUS login labels and, for a gateway that did not
          answer, the reason. Exits 0 when at least one gateway answered, 1
          when none did. Ctrl-C cancels the pass and exits 130.
  proxy   Connect to the gateways (the fastest one is used and re-chosen on an
          interval) and run a local SOCKS5 proxy whose connections go through
          the gateway in use. Prints "proxy listening on HOST:PORT" once ready,
          and a line (time, from → to, name=ping ms) for the first selection
          and then for each one that changes the gateway in use or whether
          and why a gateway answers; --verbose prints every selection.
          SIGUSR1 (or the key 's' on a terminal) prints the status and the
          proxy's counts (with --json also its live connections);
          SIGINT/SIGTERM (or 'q') stops the proxy, disconnects and exits 0.
          Lines that fall due while a question is open follow its answer;
          Ctrl-C at a question exits 130.

Gateways (at least one; both forms may be combined):
  -g, --gateway NAME=HOST:PORT   a gateway; may be repeated (NAME= is optional)
  --gateways FILE                a JSON array of {"name": ..., "address": "HOST:PORT"}

Options:
  --ca FILE             PEM file of the CA certificates the gateways' certificates
                        must chain to (default: the system's trusted roots)
  --timeout MS          ping time-out of one gateway (default 4000)
  --log-level N         engine log lines on standard error, each after its time
                        as on standard output: 0 debug, 1 info (default),
                        2 warning, 3 error, 4 nothing; the proxy's lines on
                        refused logins and failed connections come at every level
  --json                standard output as one JSON object per line: "gateway"
                        (test), "listening", "login", "reselect" and "status"
                        (proxy), each with its "time"
  -l, --listen HOST:PORT
                        proxy address (default ${DEFAULT_LISTEN}; a bare port means
                        127.0.0.1; port 0 picks a free port). An IPv6 address
                        in brackets ([::1]:1080) listens on IPv6; [::] takes
                        IPv4 connections too. Every address (0.0.0.0 or [::])
                        is used only when given, with a warning
  --interval MS         re-selection interval (default 5000)
  --threshold MS        switch only to a gateway faster by this much (default 20)
  -u, --login USER      log in through RADIUS; the password and every challenge
                        are asked on the terminal without echo, or read one line
                        each from standard input when it is not a terminal
  --password-file FILE  read the password from FILE instead
  --token TOKEN         use this gateway token (visible to other local users in
                        the process list; prefer --token-file)
  --token-file FILE     read the gateway token from FILE
  --lock NAME           always use the named gateway
  --user NAME           the proxy asks its clients for this user name and a
                        password (SOCKS5 user/password; HTTP Basic with --http);
                        the password is asked on the terminal without echo, or
                        read one line from standard input when it is not a terminal
  --proxy-password-file FILE
                        read the proxy password from FILE instead
  --http                take HTTP CONNECT requests on the proxy port too
  --no-direct           refuse connections while no gateway is in use instead of
                        connecting straight out from this host
  --failover            when a tunnel to the gateway in use fails to open, choose
                        a gateway again at once and retry the connection there
  --spare-tunnels N     keep N (0-8) TLS connections to the gateway in use open
                        and ready, so that a connection through it does not
                        wait for a TLS handshake (default 0)
  --early-reply         answer a connection to go through the gateway at once and
                        send its first bytes with the tunnel request, one round
                        trip sooner; a destination the gateway refuses then shows
                        as a closed connection instead of a refusal
  --bypass LIST         destinations that go straight out, even while a gateway
                        is in use: comma-separated host names, *.domain (names
                        below it), .domain (it and below), addresses or CIDR
                        blocks (10.0.0.0/8, fd00::/8); may be repeated
  --block LIST          destinations refused (SOCKS5 reply 2, HTTP 403); same
                        patterns; block wins over bypass; may be repeated
  --verbose             a line (or "reselect" object) for every selection, also
                        when nothing but the ping times changed
  --control HOST:PORT   serve a dashboard, a JSON API, /metrics and /proxy.pac
                        there (a bare port means 127.0.0.1; port 0 picks a free
                        one, shown as "control listening on URL"); loopback only
                        unless --control-secret is given
  --control-secret FILE every control request must carry the word in FILE as
                        "Authorization: Bearer WORD" (the page asks for it)
  -h, --help            show this text
  -V, --version         show the version

Environment (an option on the command line wins):
  GWCLIENT_CA           as --ca FILE
  GWCLIENT_PROXY_PASSWORD_FILE
                        as --proxy-password-file FILE, when --user is given

Exit status: 0 done; 1 no gateway answered, or the login was refused;
2 an engine error ("gwclient: error CODE: MESSAGE"); 64 a usage error;
130 interrupted (Ctrl-C at a question, or during test).
`;

function version() {
  return require(path.join(__dirname, '..', '..', 'package.json')).version;
}

async function main(argv) {
  let settings;
  try {
    settings = parseCommandLine(argv, process.env);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    process.stderr.write(`gwclient: usage: ${err.message}\nTry 'gwclient --help' for more information.\n`);
    return EXIT_USAGE;
  }
  if (settings.help) {
    process.stdout.write(HELP);
    return 0;
  }
  if (settings.version) {
    process.stdout.write(`gwclient ${version()}\n`);
    return 0;
  }
  const { runTest, runProxy } = require('./commands');
  return settings.command === 'test' ? runTest(settings) : runProxy(settings);
}

module.exports = { main };
