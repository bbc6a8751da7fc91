#!/usr/bin/env node
'use strict';

// Session server for Quillmere Studio: groups players into rooms, relays chunks to the other players of a room and
// controls to everyone in it (the sender too), announces peers, and lists and creates rooms over HTTP.
//
//   node index.js --port 3000 --cert server.pem --key server.key --log events.log
//
// Options:
//   --port N             listening port (0: any free port; the port is printed and written to --ready-file)
//   --host H             listening address (default 127.0.0.1)
//   --cert F --key F     TLS certificate chain and key; without them the server speaks plain HTTP/WebSocket
//   --log F              event log, one JSON object per line (appended)
//   --ready-file F       written as {"port":N,"pid":P} once listening
//   --ping-interval MS   Engine.IO ping interval (default 25000)
//   --ping-timeout MS    Engine.IO ping timeout (default 20000)
//   --max-payload B      largest accepted message in bytes (default 16 MiB: PCM chunks in Base64 run to about 1 MB)
//   --test-hooks         enables POST /test/inject, POST /test/disconnect and GET /test/stats (tests only)

const fs = require('fs');
const http = require('http');
const https = require('https');
const { Server } = require('socket.io');
const { writeReadyFile, exitOnSignals } = require('./serve');
const { createSessionServer } = require('./session');

function parseArgs(argv) {
  const opts = {
    port: 3000,
    host: '127.0.0.1',
    cert: null,
    key: null,
    log: null,
    readyFile: null,
    pingInterval: 25000,
    pingTimeout: 20000,
    maxPayload: 16 * 1024 * 1024,
    testHooks: false,
  };
  const numeric = (name, v) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 0) throw new Error(`${name} needs a whole number, got "${v}"`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': opts.port = numeric(a, next()); break;
      case '--host': opts.host = next(); break;
      case '--cert': opts.cert = next(); break;
      case '--key': opts.key = next(); break;
      case '--log': opts.log = next(); break;
      case '--ready-file': opts.readyFile = next(); break;
      case '--ping-interval': opts.pingInterval = numeric(a, next()); break;
      case '--ping-timeout': opts.pingTimeout = numeric(a, next()); break;
      case '--max-payload': opts.maxPayload = numeric(a, next()); break;
      case '--test-hooks': opts.testHooks = true; break;
      case '--help':
        process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').filter((l) => l.startsWith('//')).join('\n') + '\n');
        process.exit(0);
        break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (opts.port > 65535) throw new Error('--port out of range');
  if ((opts.cert === null) !== (opts.key === null)) throw new Error('--cert and --key go together');
  return opts;
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`session server: ${e.message}\n`);
    process.exit(2);
  }

  const logStream = opts.log ? fs.createWriteStream(opts.log, { flags: 'a' }) : null;
  const logEvent = (entry) => {
    if (logStream) logStream.write(JSON.stringify({ t: new Date().toISOString(), ...entry }) + '\n');
  };

  const tls = opts.cert !== null;
  // Requests outside socket.io's own path come here (socket.io passes them on to listeners added before it).
  let session = null;
  const onRequest = (req, res) => session.handleHttp(req, res);
  const httpServer = tls
    ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key), minVersion: 'TLSv1.2' }, onRequest)
    : http.createServer(onRequest);

  const io = new Server(httpServer, {
    serveClient: false,
    transports: ['websocket', 'polling'],
    pingInterval: opts.pingInterval,
    pingTimeout: opts.pingTimeout,
    maxHttpBufferSize: opts.maxPayload,
    cors: { origin: false },
  });

  session = createSessionServer(io, { logEvent, testHooks: opts.testHooks });

  httpServer.on('error', (e) => {
    process.stderr.write(`session server: ${e.message}\n`);
    process.exit(1);
  });

  httpServer.listen(opts.port, opts.host, () => {
    const port = httpServer.address().port;
    logEvent({ event: 'listening', port, tls, testHooks: opts.testHooks });
    process.stdout.write(`session server listening on ${tls ? 'https' : 'http'}://${opts.host}:${port}\n`);
    writeReadyFile(opts.readyFile, port);
  });

  exitOnSignals(io, httpServer);
}

if (require.main === module) main();

module.exports = { parseArgs };
