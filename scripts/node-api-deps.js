#!/usr/bin/env node
// The Node-API headers a source build compiles against (the npm packages
// node-api-headers and node-addon-api). A checkout has them from `npm ci`
// (devDependencies); an installed package uses its prebuilt addon and does
// not carry them, so a source build there fetches them first, at the
// versions package.json names, into build-deps/ inside the package. Returns
// (and prints, when run) the node_modules directory that holds them, for
// NODE_PATH; nothing when they resolve from the package already.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const NAMES = ['node-api-headers', 'node-addon-api'];

function resolvable(root, dirs = []) {
  return NAMES.every((n) => {
    try {
      require.resolve(`${n}/package.json`, { paths: [root, ...dirs] });
      return true;
    } catch {
      return false;
    }
  });
}

function ensure(root) {
  if (resolvable(root)) return null;
  const dir = path.join(root, 'build-deps');
  const modules = path.join(dir, 'node_modules');
  if (resolvable(root, [modules])) return modules;
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const ranges = { ...pkg.dependencies, ...pkg.devDependencies };
  const specs = NAMES.map((n) => `${n}@${ranges[n] || 'latest'}`);
  console.log(`gateway-client: fetching ${specs.join(' ')} for the source build`);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), '{"private":true}\n');
  // The outer install's npm settings (npm_config_global, its prefix, …) are
  // not this one's.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^npm_/i.test(k)));
  const npmCli = process.env.npm_execpath;
  const args = ['install', '--no-save', '--no-audit', '--no-fund', '--no-package-lock', '--prefer-offline', ...specs];
  const r = npmCli && /npm-cli\.js$/.test(npmCli)
    ? spawnSync(process.execPath, [npmCli, ...args], { cwd: dir, env, stdio: ['ignore', 'inherit', 'inherit'] })
    : spawnSync('npm', args, { cwd: dir, env, stdio: ['ignore', 'inherit', 'inherit'] });
  if (r.status !== 0 || !resolvable(root, [modules])) {
    process.stderr.write(`gateway-client: cannot fetch ${specs.join(' ')} (npm install ${r.error ? r.error.message : `exit ${r.status}`})\n`);
    process.exit(1);
  }
  return modules;
}

module.exports = { ensure };

if (require.main === module) {
  const dir = ensure(path.resolve(__dirname, '..'));
  if (dir) console.log(dir);
}
