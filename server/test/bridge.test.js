'use strict';

// The bridge stand-in in-process on a free port of 127.0.0.1, fed by the socket.io client package.

const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const { Server } = require('socket.io');
const { io: connect } = require('socket.io-client');
const { attachBridge, bridgeNamespace, packetBytes, parseArgs } = require('../bridge');

async function startBridge() {
  const entries = [];
  const waiters = [];
  const record = (e) => {
    entries.push(e);
    for (const w of waiters.splice(0)) w();
  };
  const httpServer = http.createServer();
  const io = new Server(httpServer, { serveClient: false });
  attachBridge(io, record);
  await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const until = async (pred) => {
    while (!pred()) await new Promise((resolve) => waiters.push(resolve));
  };
  return {
    url: `http://127.0.0.1:${httpServer.address().port}${bridgeNamespace}`,
    entries,
    until,
    close: () => new Promise((resolve) => { io.close(); httpServer.close(() => resolve()); }),
  };
}

test('the port defaults to 3101 and is an option', () => {
  assert.strictEqual(parseArgs([]).port, 3101);
  assert.strictEqual(parseArgs(['--port', '0']).port, 0);
  assert.throws(() => parseArgs(['--port', '70000']));
});

test('hello and pcm are recorded with the audio bytes and their order', async () => {
  const bridge = await startBridge();
  const c = connect(bridge.url, { transports: ['websocket'], reconnection: false, forceNew: true });
  try {
    await new Promise((resolve) => c.once('connect', resolve));
    const pcm = Buffer.alloc(packetBytes);
    for (let i = 0; i < pcm.length; i++) pcm[i] = i & 0xff;
    c.emit('bridge:pcm', { seq: 0 }, pcm); // before any hello
    c.emit('bridge:hello', { schemaVersion: 1 });
    c.emit('bridge:pcm', { seq: 1 }, pcm);
    c.emit('bridge:pcm', { seq: 2 }, 'not binary');
    await bridge.until(() => bridge.entries.filter((e) => e.event !== 'connect').length === 4);
    const [first, hello, second, bad] = bridge.entries.filter((e) => e.event !== 'connect');
    assert.strictEqual(first.event, 'pcm');
    assert.strictEqual(first.afterHello, false);
    assert.deepStrictEqual(hello.hello, { schemaVersion: 1 });
    assert.strictEqual(second.afterHello, true);
    assert.strictEqual(second.bytes, packetBytes);
    assert.ok(Buffer.from(second.pcm, 'base64').equals(pcm));
    assert.strictEqual(bad.event, 'bad');
  } finally {
    c.close();
    await bridge.close();
  }
});
