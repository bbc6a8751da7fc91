'use strict';

// Rooms, relays, peer announcements and the HTTP side of the session server.

const MAX_ROOM_LENGTH = 128;
const MAX_BODY_BYTES = 1024 * 1024;

function isValidRoom(room) {
  return typeof room === 'string' && room.length > 0 && room.length <= MAX_ROOM_LENGTH;
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !Buffer.isBuffer(v);
}

function identityOf(info) {
  return {
    senderId: Number.isInteger(info.senderId) ? info.senderId : 0,
    nickname: typeof info.nickname === 'string' ? info.nickname : '',
    clientId: typeof info.clientId === 'string' ? info.clientId : '',
  };
}

// Test payloads name binary arguments as {"$binary": "<base64>"}.
function reviveBinary(v, depth = 0) {
  if (depth > 100) return v;
  if (Array.isArray(v)) return v.map((x) => reviveBinary(x, depth + 1));
  if (isPlainObject(v)) {
    if (Object.keys(v).length === 1 && typeof v.$binary === 'string') return Buffer.from(v.$binary, 'base64');
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = reviveBinary(x, depth + 1);
    return out;
  }
  return v;
}

function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readJsonBody(req, callback) {
  let size = 0;
  const parts = [];
  let failed = false;
  req.on('data', (chunk) => {
    if (failed) return;
    size += chunk.length;
    if (size > MAX_BODY_BYTES) {
      failed = true;
      callback(new Error('body too large'));
      req.destroy();
      return;
    }
    parts.push(chunk);
  });
  req.on('end', () => {
    if (failed) return;
    try {
      callback(null, JSON.parse(Buffer.concat(parts).toString('utf8')));
    } catch (e) {
      callback(new Error('body is not JSON'));
    }
  });
  req.on('error', (e) => {
    if (!failed) {
      failed = true;
      callback(e);
    }
  });
}

function createSessionServer(io, { logEvent = () => {}, testHooks = false } = {}) {
  // room name -> { settings: {bpm, beatsPerBar, recordBars, playLoops} | null, lastSettings: object | null }
  const rooms = new Map();
  const stats = { connections: 0, pongs: 0, relayed: 0, controls: 0, dropped: 0 };

  const ensureRoom = (name) => {
    if (!rooms.has(name)) rooms.set(name, { settings: null, lastSettings: null });
    return rooms.get(name);
  };

  const membersOf = (room) => {
    const ids = io.of('/').adapter.rooms.get(room);
    if (!ids) return [];
    const list = [];
    for (const id of ids) {
      const s = io.of('/').sockets.get(id);
      if (s && s.data.peer && s.data.room === room) list.push(s);
    }
    return list;
  };

  const announcePeerList = (room) => {
    const list = membersOf(room).map((s) => s.data.peer);
    io.to(room).emit('peer_list', list);
  };

  const leaveRoom = (socket, reason) => {
    const room = socket.data.room;
    if (room === null) return;
    socket.leave(room);
    socket.data.room = null;
    logEvent({ event: 'leave', sid: socket.id, room, reason, senderId: socket.data.peer ? socket.data.peer.senderId : 0 });
    announcePeerList(room);
  };

  io.on('connection', (socket) => {
    stats.connections++;
    socket.data.room = null;
    socket.data.peer = null;
    socket.data.pongs = 0;
    logEvent({ event: 'connect', sid: socket.id });

    // A client that connects the namespace again on the same connection (after a DISCONNECT it was sent
    // without the server leaving) replaces its earlier socket there: the old one leaves its room, so the
    // player is listed and served once.
    for (const [, other] of io.of('/').sockets) {
      if (other !== socket && other.conn === socket.conn && other.data.room !== null) leaveRoom(other, 'replaced');
    }

    socket.conn.on('packet', (packet) => {
      if (packet.type === 'pong') {
        stats.pongs++;
        socket.data.pongs++;
      }
    });

    const drop = (event, why) => {
      stats.dropped++;
      logEvent({ event: 'dropped', sid: socket.id, what: event, why });
    };

    socket.on('join', (info) => {
      if (!isPlainObject(info) || !isValidRoom(info.room)) return drop('join', 'bad arguments');
      if (socket.data.room !== null && socket.data.room !== info.room) leaveRoom(socket, 'joined another room');
      ensureRoom(info.room);
      socket.data.peer = identityOf(info);
      socket.data.room = info.room;
      socket.join(info.room);
      logEvent({ event: 'join', sid: socket.id, room: info.room, ...socket.data.peer });
      socket.to(info.room).emit('peer_identity', socket.data.peer);
      announcePeerList(info.room);
    });

    socket.on('leave', (info) => {
      if (!isPlainObject(info) || !isValidRoom(info.room) || socket.data.room !== info.room) return drop('leave', 'not in that room');
      leaveRoom(socket, 'leave');
    });

    socket.on('peer_update', (info) => {
      if (!isPlainObject(info) || !isValidRoom(info.room) || socket.data.room !== info.room) return drop('peer_update', 'not in that room');
      socket.data.peer = identityOf(info);
      logEvent({ event: 'peer_update', sid: socket.id, room: info.room, ...socket.data.peer });
      socket.to(info.room).emit('peer_identity', socket.data.peer);
      announcePeerList(info.room);
    });

    // Chunks go to the other players of the room, the payload alone.
    const relay = (event, check) => {
      socket.on(event, (room, payload) => {
        if (!isValidRoom(room) || !socket.rooms.has(room)) return drop(event, 'not in that room');
        if (!check(payload)) return drop(event, 'bad payload');
        stats.relayed++;
        logEvent({ event, sid: socket.id, room, bytes: payload.length });
        socket.to(room).emit(event, payload);
      });
    };
    relay('loop_chunk_b64', (p) => typeof p === 'string');
    relay('live_chunk_b64', (p) => typeof p === 'string');
    relay('loop_chunk', (p) => Buffer.isBuffer(p));
    relay('live_chunk', (p) => Buffer.isBuffer(p));

    // Controls go to the whole room, the sender included: a take starts when the start comes back.
    socket.on('control_chunk', (room, control) => {
      if (!isValidRoom(room) || !socket.rooms.has(room)) return drop('control_chunk', 'not in that room');
      if (!isPlainObject(control)) return drop('control_chunk', 'bad payload');
      stats.controls++;
      if (control.type === 'settings') {
        const r = ensureRoom(room);
        r.lastSettings = control;
        r.settings = {
          bpm: typeof control.bpm === 'number' ? control.bpm : 0,
          beatsPerBar: Number.isInteger(control.beatsPerBar) ? control.beatsPerBar : 0,
          recordBars: Number.isInteger(control.recordBars) ? control.recordBars : 0,
          playLoops: Number.isInteger(control.playLoops) ? control.playLoops : 0,
        };
      }
      logEvent({ event: 'control_chunk', sid: socket.id, room, type: control.type, senderId: control.senderId });
      io.to(room).emit('control_chunk', control);
    });

    socket.on('disconnect', (reason) => {
      logEvent({ event: 'disconnect', sid: socket.id, reason });
      leaveRoom(socket, 'disconnect');
    });
  });

  // Test hooks: joins of a namespace still to be refused on a connection, by namespace name, with the player
  // the connection carried when they were asked for.
  const refusals = new WeakMap();
  const guardedNamespaces = new Set();
  const refuseNextJoins = (socket, count) => {
    const nsp = socket.nsp;
    if (!guardedNamespaces.has(nsp.name)) {
      guardedNamespaces.add(nsp.name);
      nsp.use((joining, next) => {
        const byNamespace = refusals.get(joining.conn);
        const entry = byNamespace ? byNamespace.get(nsp.name) : undefined;
        if (!entry || entry.left <= 0) return next();
        entry.left--;
        logEvent({ event: 'join_refused', nsp: nsp.name, senderId: entry.senderId, left: entry.left });
        return next(new Error('join refused'));
      });
    }
    if (!refusals.has(socket.conn)) refusals.set(socket.conn, new Map());
    refusals.get(socket.conn).set(nsp.name, { left: count, senderId: socket.data.peer ? socket.data.peer.senderId : 0 });
  };

  if (testHooks) {
    // A namespace that returns every event to its sender, for tests of namespaces and binary round trips.
    io.of('/echo').on('connection', (socket) => {
      socket.onAny((event, ...args) => socket.emit(event, ...args));
    });
  }

  const listRooms = () => {
    const out = [];
    for (const [name, r] of rooms) {
      const entry = { room: name, members: membersOf(name).length };
      if (r.settings) entry.settings = r.settings;
      out.push(entry);
    }
    return { rooms: out };
  };

  const testHook = (req, res, pathname) => {
    if (req.method === 'GET' && pathname === '/test/stats') {
      const clients = [];
      for (const [id, s] of io.of('/').sockets) clients.push({ id, room: s.data.room, pongs: s.data.pongs, peer: s.data.peer });
      return sendJson(res, 200, { ...stats, clients });
    }
    if (req.method !== 'POST') return sendJson(res, 405, { ok: false, error: 'method not allowed' });
    readJsonBody(req, (err, body) => {
      if (err || !isPlainObject(body)) return sendJson(res, 400, { ok: false, error: err ? err.message : 'object expected' });
      const nsp = io.of(typeof body.nsp === 'string' ? body.nsp : '/');
      const targets = [];
      for (const [, s] of nsp.sockets) {
        if (typeof body.room === 'string' && !s.rooms.has(body.room)) continue;
        if (typeof body.senderId === 'number' && !(s.data.peer && s.data.peer.senderId === body.senderId)) continue;
        targets.push(s);
      }
      if (pathname === '/test/inject') {
        for (const s of targets) {
          if (typeof body.raw === 'string') s.conn.write(body.raw);
          else if (typeof body.rawBinary === 'string') s.conn.write(Buffer.from(body.rawBinary, 'base64'));
          else if (typeof body.event === 'string') s.emit(body.event, ...reviveBinary(Array.isArray(body.args) ? body.args : []));
          else if (Array.isArray(body.events)) {
            // Several events in one request, sent in order.
            for (const e of body.events) {
              if (isPlainObject(e) && typeof e.event === 'string') s.emit(e.event, ...reviveBinary(Array.isArray(e.args) ? e.args : []));
            }
          }
        }
        logEvent({ event: 'test_inject', room: body.room, what: body.event || (Array.isArray(body.events) ? 'events' : (body.raw !== undefined ? 'raw' : 'rawBinary')), clients: targets.length });
        return sendJson(res, 200, { ok: true, clients: targets.length });
      }
      if (pathname === '/test/disconnect') {
        // mode "connection" (default): the whole connection is closed.
        // mode "namespace": the server leaves the client's namespace and keeps the connection open.
        // mode "forged": a DISCONNECT packet for the namespace is written to the client while the server keeps
        // its side of the namespace (and the room) as it was.
        // "refuse": N refuses the next N joins of the namespace on each target's connection (CONNECT_ERROR).
        const mode = typeof body.mode === 'string' ? body.mode : 'connection';
        if (!['connection', 'namespace', 'forged'].includes(mode)) return sendJson(res, 400, { ok: false, error: 'unknown mode' });
        const refuse = body.refuse === undefined ? 0 : body.refuse;
        if (!Number.isInteger(refuse) || refuse < 0) return sendJson(res, 400, { ok: false, error: 'refuse needs a whole number' });
        for (const s of targets) {
          if (refuse > 0) refuseNextJoins(s, refuse);
          if (mode === 'connection') s.disconnect(true);
          else if (mode === 'namespace') s.disconnect(false);
          else s.conn.write(s.nsp.name === '/' ? '1' : `1${s.nsp.name},`);
        }
        logEvent({ event: 'test_disconnect', mode, room: body.room, refuse, clients: targets.length });
        return sendJson(res, 200, { ok: true, clients: targets.length });
      }
      return sendJson(res, 404, { ok: false, error: 'not found' });
    });
    return undefined;
  };

  const handleHttp = (req, res) => {
    let pathname;
    try {
      pathname = new URL(req.url, 'http://localhost').pathname;
    } catch (e) {
      return sendJson(res, 400, { ok: false, error: 'bad request' });
    }
    if (pathname === '/sessions' || pathname === '/sessions/') {
      if (req.method === 'GET') {
        logEvent({ event: 'list_rooms' });
        return sendJson(res, 200, listRooms());
      }
      if (req.method === 'POST') {
        return readJsonBody(req, (err, body) => {
          if (err) return sendJson(res, 400, { ok: false, error: err.message });
          if (!isPlainObject(body) || !isValidRoom(body.room)) return sendJson(res, 400, { ok: false, error: 'room name expected' });
          const created = !rooms.has(body.room);
          ensureRoom(body.room);
          logEvent({ event: 'create_room', room: body.room, created });
          return sendJson(res, created ? 201 : 200, { ok: true, room: body.room, created });
        });
      }
      return sendJson(res, 405, { ok: false, error: 'method not allowed' });
    }
    if (testHooks && pathname.startsWith('/test/')) return testHook(req, res, pathname);
    return sendJson(res, 404, { ok: false, error: 'not found' });
  };

  return { handleHttp, rooms, stats };
}

module.exports = { createSessionServer, isValidRoom };
