'use strict';

// The session server in-process on a plain HTTP port of 127.0.0.1, driven by the socket.io client package.

const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const { Server } = require('socket.io');
const { io: connect } = require('socket.io-client');
const { createSessionServer } = require('../session');

async function startServer(testHooks = false) {
  const httpServer = http.createServer((req, res) => session.handleHttp(req, res));
  const io = new Server(httpServer, { serveClient: false, maxHttpBufferSize: 16 * 1024 * 1024 });
  const session = createSessionServer(io, { testHooks });
  await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${httpServer.address().port}`;
  return {
    base,
    session,
    close: () => new Promise((resolve) => { io.close(); httpServer.close(() => resolve()); }),
  };
}

function client(base) {
  return connect(base, { transports: ['websocket'], reconnection: false, forceNew: true });
}

function once(socket, event) {
  return new Promise((resolve) => socket.once(event, (...args) => resolve(args)));
}

async function join(socket, room, senderId, nickname) {
  if (!socket.connected) await once(socket, 'connect');
  const list = once(socket, 'peer_list');
  socket.emit('join', { room, senderId, clientId: `c${senderId}`, nickname });
  return list;
}

async function request(method, url, body) {
  const res = await fetch(url, { method, body, headers: body ? { 'Content-Type': 'application/json' } : {} });
  return { status: res.status, json: await res.json() };
}

test('join announces peers and relays chunks to the others only', async () => {
  const srv = await startServer();
  const a = client(srv.base);
  const b = client(srv.base);
  try {
    const [listA] = await join(a, 'jam', 1, 'anna');
    assert.deepStrictEqual(listA, [{ senderId: 1, nickname: 'anna', clientId: 'c1' }]);
    const identityAtA = once(a, 'peer_identity');
    const [listB] = await join(b, 'jam', -1294967296, 'ben');
    assert.strictEqual(listB.length, 2);
    assert.deepStrictEqual((await identityAtA)[0], { senderId: -1294967296, nickname: 'ben', clientId: 'c-1294967296' });

    let aGotChunk = false;
    a.on('loop_chunk_b64', () => { aGotChunk = true; });
    const chunkAtB = once(b, 'loop_chunk_b64');
    const liveAtB = once(b, 'live_chunk_b64');
    a.emit('loop_chunk_b64', 'jam', 'QUJD');
    a.emit('live_chunk_b64', 'jam', 'REVG');
    assert.deepStrictEqual(await chunkAtB, ['QUJD']);
    assert.deepStrictEqual(await liveAtB, ['REVG']);

    // Controls reach the whole room, the sender too; the sender's own control arrives after any chunk would have.
    const controlAtA = once(a, 'control_chunk');
    const controlAtB = once(b, 'control_chunk');
    a.emit('control_chunk', 'jam', { senderId: 1, type: 'start' });
    assert.deepStrictEqual(await controlAtA, [{ senderId: 1, type: 'start' }]);
    assert.deepStrictEqual(await controlAtB, [{ senderId: 1, type: 'start' }]);
    assert.strictEqual(aGotChunk, false);

    // Leaving and updating the identity refresh the list.
    const listAfterUpdate = once(a, 'peer_list');
    b.emit('peer_update', { room: 'jam', senderId: -1294967296, nickname: 'benny', clientId: 'c2' });
    assert.ok((await listAfterUpdate)[0].some((p) => p.nickname === 'benny'));
    const listAfterLeave = once(a, 'peer_list');
    b.emit('leave', { room: 'jam', senderId: -1294967296 });
    assert.deepStrictEqual((await listAfterLeave)[0], [{ senderId: 1, nickname: 'anna', clientId: 'c1' }]);
  } finally {
    a.close();
    b.close();
    await srv.close();
  }
});

test('chunks for a room the sender has not joined are dropped', async () => {
  const srv = await startServer();
  const a = client(srv.base);
  const b = client(srv.base);
  try {
    await join(a, 'jam', 1, 'anna');
    await join(b, 'other', 2, 'ben');
    let bGot = 0;
    a.on('loop_chunk_b64', () => { bGot++; });
    b.emit('loop_chunk_b64', 'jam', 'QUJD');
    b.emit('control_chunk', 'jam', { type: 'start' });
    b.emit('loop_chunk_b64', 'other', 42); // not a string
    // A round trip through the server orders things: everything above has been handled once this returns.
    const own = once(b, 'control_chunk');
    b.emit('control_chunk', 'other', { type: 'stop' });
    await own;
    assert.strictEqual(bGot, 0);
    assert.strictEqual(srv.session.stats.dropped, 3);
  } finally {
    a.close();
    b.close();
    await srv.close();
  }
});

test('sessions are listed with their last settings and created by POST', async () => {
  const srv = await startServer();
  const a = client(srv.base);
  try {
    assert.deepStrictEqual((await request('GET', `${srv.base}/sessions`)).json, { rooms: [] });
    const created = await request('POST', `${srv.base}/sessions`, JSON.stringify({ room: 'lobby' }));
    assert.strictEqual(created.status, 201);
    assert.strictEqual((await request('POST', `${srv.base}/sessions`, JSON.stringify({ room: 'lobby' }))).status, 200);
    assert.strictEqual((await request('POST', `${srv.base}/sessions`, JSON.stringify({ room: 5 }))).status, 400);
    assert.strictEqual((await request('POST', `${srv.base}/sessions`, '{')).status, 400);

    await join(a, 'jam', 1, 'anna');
    const back = once(a, 'control_chunk');
    a.emit('control_chunk', 'jam', { senderId: 1, type: 'settings', bpm: 97.26, beatsPerBar: 3, recordBars: 2, playLoops: 4 });
    await back;
    const { json } = await request('GET', `${srv.base}/sessions`);
    const jam = json.rooms.find((r) => r.room === 'jam');
    const lobby = json.rooms.find((r) => r.room === 'lobby');
    assert.deepStrictEqual(jam.settings, { bpm: 97.26, beatsPerBar: 3, recordBars: 2, playLoops: 4 });
    assert.strictEqual(lobby.settings, undefined);
    assert.strictEqual((await request('GET', `${srv.base}/nothing`)).status, 404);
    assert.strictEqual((await request('GET', `${srv.base}/test/stats`)).status, 404); // hooks are off
  } finally {
    a.close();
    await srv.close();
  }
});

test('test hooks inject events with binary arguments', async () => {
  const srv = await startServer(true);
  const a = client(srv.base);
  try {
    await join(a, 'jam', 1, 'anna');
    const got = once(a, 'peer_list');
    const res = await request('POST', `${srv.base}/test/inject`,
      JSON.stringify({ room: 'jam', event: 'peer_list', args: [[{ senderId: 'x' }, 5, { $binary: 'AQID' }]] }));
    assert.deepStrictEqual(res.json, { ok: true, clients: 1 });
    const [list] = await got;
    assert.deepStrictEqual(list[0], { senderId: 'x' });
    assert.deepStrictEqual([...list[2]], [1, 2, 3]);
  } finally {
    a.close();
    await srv.close();
  }
});

test('test hooks inject several events in order', async () => {
  const srv = await startServer(true);
  const a = client(srv.base);
  try {
    await join(a, 'jam', 1, 'anna');
    const seen = [];
    const done = new Promise((resolve) => {
      a.on('first', (...args) => seen.push(['first', args]));
      a.on('second', (...args) => { seen.push(['second', args]); resolve(); });
    });
    const res = await request('POST', `${srv.base}/test/inject`,
      JSON.stringify({ room: 'jam', events: [{ event: 'first', args: [1, 'x'] }, 7, { event: 'second' }] }));
    assert.deepStrictEqual(res.json, { ok: true, clients: 1 });
    await done;
    assert.deepStrictEqual(seen, [['first', [1, 'x']], ['second', []]]);
  } finally {
    a.close();
    await srv.close();
  }
});

test('test hooks leave a namespace and refuse its next joins on that connection only', { timeout: 10000 }, async () => {
  const srv = await startServer(true);
  const a = client(srv.base);
  const b = client(srv.base);
  let keep = null;
  try {
    await join(a, 'jam', 1, 'anna');
    await join(b, 'jam', 2, 'ben');
    // This client package closes a connection left without namespaces: a second one keeps it open, as the
    // player's own client keeps its connection open.
    keep = a.io.socket('/echo');
    if (!keep.connected) await once(keep, 'connect');
    const engineId = a.io.engine.id;
    const left = once(a, 'disconnect');
    const res = await request('POST', `${srv.base}/test/disconnect`,
      JSON.stringify({ room: 'jam', senderId: 1, mode: 'namespace', refuse: 2 }));
    assert.deepStrictEqual(res.json, { ok: true, clients: 1 });
    assert.strictEqual((await left)[0], 'io server disconnect');

    for (let i = 0; i < 2; i++) {
      const refused = once(a, 'connect_error');
      a.connect();
      assert.strictEqual((await refused)[0].message, 'join refused');
    }
    // The other player's connection is not touched, and the third join on the same connection is let in.
    assert.ok(b.connected);
    const back = once(a, 'connect');
    a.connect();
    await back;
    assert.strictEqual(a.io.engine.id, engineId);
    const [list] = await join(a, 'jam', 1, 'anna');
    assert.strictEqual(list.length, 2);

    const bad = await request('POST', `${srv.base}/test/disconnect`, JSON.stringify({ room: 'jam', mode: 'namespace', refuse: -1 }));
    assert.strictEqual(bad.status, 400);
  } finally {
    if (keep) keep.close();
    a.close();
    b.close();
    await srv.close();
  }
});
