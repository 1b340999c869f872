'use strict';
// Test certificates for the gateway emulator, made at run time with the openssl
// command line so that no key material is ever checked in.
//
// generateCerts() returns PEM strings:
//   {
//     caPem,        // CA "default": signs the 'default' and 'wrong-host' certs
//     otherCaPem,   // CA "other": unrelated to the default CA, signs 'other-ca'
//     default:      { cert, key },  // IP:127.0.0.1, IP:::1, DNS:localhost, by "default"
//     'other-ca':   { cert, key },  // the same names, by "other"
//     'wrong-host': { cert, key },  // only DNS:other.example, by "default"
//   }
// generateCerts({ extraNames: ['IP:10.1.2.3'] }) adds subjectAltNames to the
// 'default' certificate, for a gateway that listens on another address (the
// bench's network namespaces). Keys are EC P-256 (fast to make). The working directory is removed before the
// function returns (and, should a step throw, at process exit), so only the
// strings remain.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const GATEWAY_NAMES = 'IP:127.0.0.1,IP:::1,DNS:localhost';

// A config of our own, so that the host's openssl.cnf (its default extensions,
// its prompts) cannot change what we produce.
const REQ_CONFIG = `
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
`;

function leafExtensions(names) {
  return `
[v3_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
${names ? `subjectAltName = ${names}` : ''}
`;
}

function openssl(dir, args) {
  try {
    execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    const detail = err.stderr ? err.stderr.toString() : err.message;
    throw new Error(`openssl ${args[0]} failed: ${detail.trim()}`);
  }
}

const EC_KEY = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];

function makeCa(dir, label) {
  openssl(dir, ['req', '-x509', ...EC_KEY, '-config', 'req.cnf', '-extensions', 'v3_ca',
    '-subj', `/CN=${label} test CA`, '-days', '3650', '-sha256',
    '-keyout', `${label}-ca.key`, '-out', `${label}-ca.pem`]);
  return `${label}-ca`;
}

function makeLeaf(dir, label, ca, names, commonName) {
  fs.writeFileSync(path.join(dir, `${label}.ext`), leafExtensions(names));
  openssl(dir, ['req', '-new', ...EC_KEY, '-config', 'req.cnf', '-subj', `/CN=${commonName}`,
    '-keyout', `${label}.key`, '-out', `${label}.csr`]);
  // Random serials: two runs must never issue the same issuer/serial pair.
  const serial = '0x' + crypto.randomBytes(8).toString('hex');
  openssl(dir, ['x509', '-req', '-in', `${label}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
    '-set_serial', serial, '-days', '3650', '-sha256', '-extfile', `${label}.ext`,
    '-extensions', 'v3_leaf', '-out', `${label}.pem`]);
  return {
    cert: fs.readFileSync(path.join(dir, `${label}.pem`), 'utf8'),
    key: fs.readFileSync(path.join(dir, `${label}.key`), 'utf8'),
  };
}

function generateCerts({ extraNames = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-emu-certs-'));
  const removeDir = () => fs.rmSync(dir, { recursive: true, force: true });
  process.once('exit', removeDir);
  try {
    fs.writeFileSync(path.join(dir, 'req.cnf'), REQ_CONFIG);
    const defaultCa = makeCa(dir, 'default');
    const otherCa = makeCa(dir, 'other');
    return {
      caPem: fs.readFileSync(path.join(dir, `${defaultCa}.pem`), 'utf8'),
      otherCaPem: fs.readFileSync(path.join(dir, `${otherCa}.pem`), 'utf8'),
      default: makeLeaf(dir, 'gateway', defaultCa, [GATEWAY_NAMES, ...extraNames].join(','), 'localhost'),
      'other-ca': makeLeaf(dir, 'gateway-other', otherCa, GATEWAY_NAMES, 'localhost'),
      'wrong-host': makeLeaf(dir, 'wrong-host', defaultCa, 'DNS:other.example', 'other.example'),
      'cn-only': makeLeaf(dir, 'cn-only', defaultCa, null, 'localhost'),
    };
  } finally {
    removeDir();
    process.removeListener('exit', removeDir);
  }
}

let cached = null;

// One set per process is enough for every emulator in it.
function sharedCerts() {
  if (!cached) cached = generateCerts();
  return cached;
}

module.exports = { generateCerts, sharedCerts };
