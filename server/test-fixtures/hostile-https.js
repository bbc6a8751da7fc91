#!/usr/bin/env node
'use strict';

// An HTTPS server that answers GET /sessions badly on purpose, for the session-list client's tests.
//
//   node hostile-https.js --cert server.pem --key server.key --mode MODE --ready-file F
//
// Modes: deep (5000 nested arrays), big (a 4 MiB body), bigchunked (4 MiB, chunked), html (an error page),
// hang (reads the request, never answers), drip (headers, then one byte a second).
// Listens on 127.0.0.1 on a free port; writes {"port":N} to --ready-file; counts requests in --log (one line each).

const fs = require('fs');
const https = require('https');

const opts = { mode: 'html', cert: null, key: null, readyFile: null, log: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const v = argv[++i];
  if (a === '--mode') opts.mode = v;
  else if (a === '--cert') opts.cert = v;
  else if (a === '--key') opts.key = v;
  else if (a === '--ready-file') opts.readyFile = v;
  else if (a === '--log') opts.log = v;
  else { process.stderr.write(`unknown option ${a}\n`); process.exit(2); }
}

const server = https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, (req, res) => {
  if (opts.log) fs.appendFileSync(opts.log, JSON.stringify({ method: req.method, url: req.url }) + '\n');
  switch (opts.mode) {
    case 'deep': {
      const body = '{"rooms":' + '['.repeat(5000) + ']'.repeat(5000) + '}';
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      break;
    }
    case 'big': {
      const body = '{"rooms":["' + 'a'.repeat(4 * 1024 * 1024) + '"]}';
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      break;
    }
    case 'bigchunked': {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write('{"rooms":["');
      for (let i = 0; i < 64; i++) res.write('a'.repeat(64 * 1024));
      res.end('"]}');
      break;
    }
    case 'html': {
      const body = '<html><body><h1>502 Bad Gateway</h1></body></html>';
      res.writeHead(502, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      break;
    }
    case 'drip': {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 1000000 });
      const timer = setInterval(() => res.write('['), 1000);
      res.on('close', () => clearInterval(timer));
      break;
    }
    case 'hang':
    default:
      // Never answers.
      break;
  }
});

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  if (opts.readyFile) {
    const tmp = `${opts.readyFile}.tmp${process.pid}`;
    fs.writeFileSync(tmp, JSON.stringify({ port, pid: process.pid }));
    fs.renameSync(tmp, opts.readyFile);
  }
});
process.on('SIGTERM', () => process.exit(0));
