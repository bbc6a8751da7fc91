#!/usr/bin/env node
'use strict';

// Bridge stand-in for Quillmere Studio: accepts the program-mix stream of the plug-in on the loopback interface
// (socket.io namespace "/bridge-audio-local", plain HTTP) and records it, one JSON object per line.
//
//   node bridge.js --port 3101 --log bridge-events.log
//
// Options:
//   --port N             listening port (default 3101; 0: any free port, written to --ready-file)
//   --host H             listening address (default 127.0.0.1)
//   --log F              event log, one JSON object per line (appended)
//   --ready-file F       written as {"port":N,"pid":P} once listening
//   --no-pcm-data        leave the audio bytes (Base64) out of the log
//
// SIGTERM shuts it down; SIGUSR2 closes every connection normally (WebSocket code 1000) and keeps listening.
//
// Logged lines: {"event":"connect","id"}, {"event":"hello","id","hello":{...}},
// {"event":"pcm","id","meta":{...},"bytes":N,"afterHello":bool,"pcm":"<base64>"}, {"event":"bad","id","reason"},
// {"event":"disconnect","id","reason"}.

const fs = require('fs');
const http = require('http');
const { Server } = require('socket.io');
const { writeReadyFile, exitOnSignals } = require('./serve');

const bridgeNamespace = '/bridge-audio-local';
const packetBytes = 960 * 2 * 4;

function parseArgs(argv) {
  const opts = { port: 3101, host: '127.0.0.1', log: null, readyFile: null, pcmData: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': {
        const v = next();
        const n = Number(v);
        if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`--port needs a port number, got "${v}"`);
        opts.port = n;
        break;
      }
      case '--host': opts.host = next(); break;
      case '--log': opts.log = next(); break;
      case '--ready-file': opts.readyFile = next(); break;
      case '--no-pcm-data': opts.pcmData = false; break;
      case '--help':
        process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').filter((l) => l.startsWith('//')).join('\n') + '\n');
        process.exit(0);
        break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return opts;
}

// Attaches the bridge namespace to a socket.io server; `record` receives each log entry.
function attachBridge(io, record, { pcmData = true } = {}) {
  io.of(bridgeNamespace).on('connection', (socket) => {
    let helloSeen = false;
    record({ event: 'connect', id: socket.id });

    socket.on('bridge:hello', (hello) => {
      if (hello === null || typeof hello !== 'object' || Array.isArray(hello)) {
        record({ event: 'bad', id: socket.id, reason: 'hello is not an object' });
        return;
      }
      helloSeen = true;
      record({ event: 'hello', id: socket.id, hello });
    });

    socket.on('bridge:pcm', (meta, pcm) => {
      if (meta === null || typeof meta !== 'object' || Array.isArray(meta) || !Buffer.isBuffer(pcm)) {
        record({ event: 'bad', id: socket.id, reason: 'pcm needs an object and a binary attachment' });
        return;
      }
      const entry = { event: 'pcm', id: socket.id, meta, bytes: pcm.length, afterHello: helloSeen };
      if (pcm.length !== packetBytes) entry.sizeMismatch = true;
      if (pcmData) entry.pcm = pcm.toString('base64');
      record(entry);
    });

    socket.on('disconnect', (reason) => record({ event: 'disconnect', id: socket.id, reason }));
  });
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`bridge: ${e.message}\n`);
    process.exit(2);
  }

  // Written synchronously: a stand-in killed by a test keeps every line it recorded.
  const logFd = opts.log ? fs.openSync(opts.log, 'a') : null;
  const record = (entry) => {
    if (logFd !== null) fs.writeSync(logFd, JSON.stringify({ t: Date.now(), ...entry }) + '\n');
  };

  const httpServer = http.createServer((req, res) => {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  });
  const io = new Server(httpServer, { serveClient: false, transports: ['websocket', 'polling'], cors: { origin: false } });
  attachBridge(io, record, { pcmData: opts.pcmData });

  httpServer.on('error', (e) => {
    process.stderr.write(`bridge: ${e.message}\n`);
    process.exit(1);
  });
  httpServer.listen(opts.port, opts.host, () => {
    const port = httpServer.address().port;
    record({ event: 'listening', port });
    process.stdout.write(`bridge listening on http://${opts.host}:${port}${bridgeNamespace}\n`);
    writeReadyFile(opts.readyFile, port);
  });

  // SIGUSR2 ends every connection with a normal WebSocket close (code 1000) and keeps listening: a client takes
  // that as a deliberate end, not a loss to retry.
  process.on('SIGUSR2', () => {
    for (const socket of io.of(bridgeNamespace).sockets.values()) {
      const ws = socket.conn && socket.conn.transport && socket.conn.transport.socket;
      if (ws && typeof ws.close === 'function') ws.close(1000, 'bridge closing');
      else socket.disconnect(true);
    }
  });
  exitOnSignals(io, httpServer);
}

if (require.main === module) main();

module.exports = { parseArgs, attachBridge, bridgeNamespace, packetBytes };
