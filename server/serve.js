'use strict';
// What the session server and the bridge stand-in share: announcing the port once listening, and a clean
// shutdown on SIGTERM and SIGINT.
const fs = require('fs');

// Writes {"port","pid"} to readyFile atomically (tests wait for the file), when one is given.
function writeReadyFile(readyFile, port) {
  if (!readyFile) return;
  const tmp = `${readyFile}.tmp${process.pid}`;
  fs.writeFileSync(tmp, JSON.stringify({ port, pid: process.pid }));
  fs.renameSync(tmp, readyFile);
}

// Closes socket.io and the HTTP server on SIGTERM/SIGINT; exits after a second whatever happens.
function exitOnSignals(io, httpServer) {
  const shutdown = () => {
    io.close();
    httpServer.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
}

module.exports = { writeReadyFile, exitOnSignals };
