#!/usr/bin/env node
'use strict';

// Small HTTP(S) client for tests: node test-request.js METHOD URL [JSON-BODY]
// Prints the status code on the first line and the body after it. The test authority is trusted through
// NODE_EXTRA_CA_CERTS; certificates are verified as usual.

const http = require('http');
const https = require('https');

const [method, url, body] = process.argv.slice(2);
if (!method || !url) {
  process.stderr.write('usage: test-request.js METHOD URL [BODY]\n');
  process.exit(2);
}
const lib = url.startsWith('https:') ? https : http;
const headers = {};
if (body !== undefined) {
  headers['Content-Type'] = 'application/json';
  headers['Content-Length'] = Buffer.byteLength(body);
}
const req = lib.request(url, { method, headers, timeout: 10000 }, (res) => {
  const parts = [];
  res.on('data', (c) => parts.push(c));
  res.on('end', () => {
    process.stdout.write(`${res.statusCode}\n${Buffer.concat(parts).toString('utf8')}`);
  });
});
req.on('timeout', () => req.destroy(new Error('timeout')));
req.on('error', (e) => {
  process.stderr.write(`request failed: ${e.message}\n`);
  process.exit(1);
});
if (body !== undefined) req.write(body);
req.end();
