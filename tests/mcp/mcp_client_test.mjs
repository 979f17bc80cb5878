// `wyx mcp` driven from outside: by the official MCP client SDK for
// TypeScript against a private home with a real listener running, and by raw
// lines written to its standard input (malformed, unknown, mistyped and
// oversized messages).
//
// Usage: node mcp_client_test.mjs WYX NPM_CACHE_DIR
// The SDK is installed with npm into NPM_CACHE_DIR at the version pinned in
// package.json beside this script. Exit 77 (skipped) when npm is missing.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

if (process.argv.length !== 4) {
    console.error('usage: node mcp_client_test.mjs WYX NPM_CACHE_DIR');
    process.exit(2);
}
// Absolute: the children run in their homes.
const [wyx, cacheDir] = process.argv.slice(2).map((p) => path.resolve(p));

const WAIT_BOUND_MS = 20000;
const MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
const LATEST = '2025-11-25';
const PREVIOUS = '2025-06-18';
const TOOL_NAMES = [
    'cancel_alarm', 'list_agents', 'list_alarms', 'list_held', 'peek_messages',
    'plant_alarm', 'read_log', 'release_held', 'send_message',
];

// ---- the client SDK, installed into the build tree -----------------------------

function installSdk() {
    const here = path.dirname(fileURLToPath(import.meta.url));
    const manifest = fs.readFileSync(path.join(here, 'package.json'), 'utf8');
    const pinned = JSON.parse(manifest).dependencies['@modelcontextprotocol/sdk'];
    const sdkDir = path.join(cacheDir, 'node_modules', '@modelcontextprotocol', 'sdk');
    const installed = (() => {
        try {
            return JSON.parse(fs.readFileSync(path.join(sdkDir, 'package.json'), 'utf8')).version;
        } catch {
            return null;
        }
    })();
    if (installed !== pinned) {
        const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
        if (spawnSync(npm, ['--version'], { stdio: 'ignore' }).error) {
            console.log('skipped: npm not found (scripts/install-deps.sh installs it)');
            process.exit(77);
        }
        fs.mkdirSync(cacheDir, { recursive: true });
        fs.writeFileSync(path.join(cacheDir, 'package.json'), manifest);
        const done = spawnSync(npm, ['install', '--no-audit', '--no-fund', '--loglevel=error'],
                               { cwd: cacheDir, stdio: ['ignore', 'inherit', 'inherit'] });
        if (done.status !== 0) throw new Error('npm install of the MCP client SDK failed');
    }
    return sdkDir;
}

const sdkDir = installSdk();
const sdk = (file) => import(pathToFileURL(path.join(sdkDir, 'dist', 'esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { McpError } = await sdk('types.js');

// ---- a private home --------------------------------------------------------------

// Variables that would change what the listener does if inherited.
const CLEARED = ['VQS_TRACE', 'WYX_SESSION_ID', 'WYX_HANDOFF_CHILD', 'WYX_UNDER_WRAPPER',
                 'XDG_DATA_HOME', 'LOCALAPPDATA'];

function makeHome() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vqs-mcp-test-'));
    const env = { ...process.env };
    for (const name of CLEARED) delete env[name];
    env.VQS_HOME = path.join(root, 'vqs');
    env.HOME = path.join(root, 'home');
    env.USERPROFILE = env.HOME;
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    return { root, env, perch: (id) => path.join(env.VQS_HOME, 'wyxery', id) };
}

async function waitFor(condition, what, bound = WAIT_BOUND_MS) {
    const deadline = Date.now() + bound;
    for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() >= deadline) throw new Error(`timed out after ${bound} ms waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// One `wyx poll <id> listen` child with its standard output collected.
function startListener(home, id) {
    const child = spawn(wyx, ['poll', id, 'listen', '--force', '--interval-ms', '100'],
                        { env: home.env, cwd: home.root, stdio: ['ignore', 'pipe', 'pipe'] });
    const listener = { child, stdout: '', stderr: '' };
    child.stdout.on('data', (data) => { listener.stdout += data.toString('utf8'); });
    child.stderr.on('data', (data) => { listener.stderr += data.toString('utf8'); });
    return listener;
}

async function stopListener(listener) {
    if (listener.child.exitCode !== null) return;
    const ended = new Promise((resolve) => listener.child.once('exit', resolve));
    listener.child.kill('SIGINT');
    await ended;
}

// The bare wire form: connect, write one frame, close at once. Such a sender
// is often gone before the listener can ask who it was; its frame is held.
function sendBare(address, sender, body) {
    const [host, port] = [address.slice(0, address.lastIndexOf(':')),
                          Number(address.slice(address.lastIndexOf(':') + 1))];
    const text = Buffer.from(`__REPLY_TO__:${sender}\n${body}\n`, 'utf8');
    const length = Buffer.alloc(4);
    length.writeUInt32BE(text.length);
    return new Promise((resolve) => {
        const socket = net.connect({ host, port }, () => {
            socket.end(Buffer.concat([length, text]), () => { socket.destroy(); resolve(); });
        });
        socket.on('error', () => resolve());
    });
}

// ---- through the SDK's client ------------------------------------------------------

async function connect(home, args) {
    const transport = new StdioClientTransport({ command: wyx, args, env: home.env, cwd: home.root,
                                                 stderr: 'pipe' });
    const client = new Client({ name: 'vqs-mcp-test', version: '1.0.0' });
    await client.connect(transport);
    return { client, transport };
}

async function call(client, name, args) {
    return client.callTool({ name, arguments: args });
}

function structured(result) {
    assert.equal(result.isError, false, JSON.stringify(result.content));
    return result.structuredContent;
}

async function rejectsWith(promise, code, pattern) {
    await assert.rejects(promise, (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, code, error.message);
        if (pattern) assert.match(error.message, pattern);
        return true;
    });
}

describe('wyx mcp through the MCP client SDK', () => {
    const home = makeHome();
    const token = `${process.pid}-${Date.now()}`;
    let listener;
    let client;

    before(async () => {
        listener = startListener(home, 'alice');
        await waitFor(() => fs.existsSync(path.join(home.perch('alice'), 'ready')),
                      "the listener's ready marker");
        ({ client } = await connect(home, ['mcp', '--as', 'builder']));
        // The endpoint is registered after the ready marker appears.
        await waitFor(async () => {
            const listed = await client.callTool({ name: 'list_agents', arguments: {} });
            return listed.structuredContent?.agents.some((a) => a.id === 'alice' && a.alive);
        }, "the listener's registry row");
    });

    after(async () => {
        if (client) await client.close();
        if (listener) await stopListener(listener);
        fs.rmSync(home.root, { recursive: true, force: true });
    });

    it('initializes with the newest version and offers tools', async () => {
        assert.equal(client.getServerVersion().name, 'wyx');
        assert.ok(client.getServerCapabilities().tools);
        assert.match(client.getInstructions(), /"builder"/);
    });

    it('lists every tool with its schemas', async () => {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name).sort(), TOOL_NAMES);
        for (const tool of tools) {
            assert.ok(tool.description.length > 60, tool.name);
            assert.equal(tool.inputSchema.type, 'object', tool.name);
            assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
            assert.equal(tool.outputSchema.type, 'object', tool.name);
        }
    });

    it('sends a message that reaches the listener on its standard output', async () => {
        const text = `hello through mcp ${token}`;
        const sent = structured(await call(client, 'send_message', { to: 'alice', text }));
        assert.deepEqual(sent, { to: 'alice', from: 'builder', outcome: 'delivered' });
        await waitFor(() => listener.stdout.includes(text), "the message on the listener's stdout");
        const line = listener.stdout.split('\n').find((l) => l.includes(text));
        assert.match(line, /builder/);
    });

    it('queues a message for an agent without a listener, and peeks at it', async () => {
        const text = `queued for bob ${token}`;
        const sent = structured(await call(client, 'send_message',
                                           { to: 'bob', text, from: 'carol' }));
        assert.equal(sent.outcome, 'queued');
        const peeked = structured(await call(client, 'peek_messages', { agent: 'bob' }));
        assert.equal(peeked.agent, 'bob');
        assert.deepEqual(peeked.messages.map((m) => [m.from_id, m.body]), [['carol', text]]);
    });

    it('plants, lists and cancels alarms by handle', async () => {
        const planted = structured(await call(client, 'plant_alarm',
                                              { agent: 'alice', when: '+3600', message: 'check the build' }));
        assert.equal(planted.agent, 'alice');
        assert.equal(planted.message, 'check the build');
        assert.ok(Math.abs(planted.epoch - (Date.now() / 1000 + 3600)) < 120, String(planted.epoch));
        const own = structured(await call(client, 'plant_alarm',
                                          { when: '+2h', message: 'my own reminder' }));
        assert.equal(own.agent, 'builder');

        const alices = structured(await call(client, 'list_alarms', { agent: 'alice' }));
        assert.deepEqual(alices.alarms.map((a) => [a.handle, a.message]),
                         [[planted.handle, 'check the build']]);
        const all = structured(await call(client, 'list_alarms', {}));
        assert.deepEqual(all.alarms.map((a) => a.agent).sort(), ['alice', 'builder']);

        const cancelled = structured(await call(client, 'cancel_alarm',
                                                { agent: 'alice', handle: planted.handle }));
        assert.equal(cancelled.message, 'check the build');
        assert.deepEqual(structured(await call(client, 'list_alarms', { agent: 'alice' })).alarms, []);
        const again = await call(client, 'cancel_alarm', { agent: 'alice', handle: planted.handle });
        assert.equal(again.isError, true);
        assert.match(again.content[0].text, new RegExp(`cannot cancel alarm ${planted.handle}`));
        const mine = await call(client, 'cancel_alarm', { handle: own.handle });
        assert.equal(structured(mine).agent, 'builder');
    });

    it('fires an alarm at the listener and reads it back from the log', async () => {
        const text = `wake up ${token}`;
        const past = String(Math.floor(Date.now() / 1000) - 5);
        const refused = await call(client, 'plant_alarm', { agent: 'alice', when: past, message: text });
        assert.equal(refused.isError, true);
        assert.match(refused.content[0].text, /is in the past.*allow_past/);
        assert.deepEqual(structured(await call(client, 'list_alarms', { agent: 'alice' })).alarms, []);
        structured(await call(client, 'plant_alarm',
                              { agent: 'alice', when: past, message: text, allow_past: true }));
        await waitFor(() => listener.stdout.includes(text), "the alarm on the listener's stdout");
        const log = await waitFor(async () => {
            const read = structured(await call(client, 'read_log', { agent: 'alice' }));
            return read.messages.some((m) => m.body.includes(text)) && read;
        }, 'the fired alarm in the log');
        assert.equal(log.agent, 'alice');
        const newest = structured(await call(client, 'read_log', { agent: 'alice', limit: 1 }));
        assert.equal(newest.messages.length, 1);
        const later = structured(await call(client, 'read_log',
                                            { agent: 'alice', since: '4102444800' }));
        assert.deepEqual(later.messages, []);
    });

    it('lists agents with whether they are alive', async () => {
        const { agents } = structured(await call(client, 'list_agents', {}));
        const alice = agents.find((a) => a.id === 'alice');
        assert.ok(alice, JSON.stringify(agents));
        assert.equal(alice.alive, true);
        assert.equal(alice.pid, listener.child.pid);
    });

    it('lists held messages by their start only, and releases them to the listener', async () => {
        const { agents } = structured(await call(client, 'list_agents', {}));
        const address = agents.find((a) => a.id === 'alice').address;
        const long = 'x'.repeat(100);
        const held = await waitFor(async () => {
            for (let n = 0; n < 20; ++n) await sendBare(address, 'bare', `bare ${token} ${n} ${long}`);
            const listed = structured(await call(client, 'list_held', { agent: 'alice' }));
            return listed.held.length > 0 && listed.held;
        }, 'a held message');
        for (const row of held) {
            assert.equal(row.from_id, 'bare');
            assert.ok(row.start.endsWith('...') && row.start.length < row.size, row.start);
        }
        const released = structured(await call(client, 'release_held', { agent: 'alice' }));
        assert.ok(released.released >= held.length, JSON.stringify(released));
        // Bare frames still on their way may be held meanwhile; those listed are gone.
        const left = structured(await call(client, 'list_held', { agent: 'alice' })).held;
        assert.ok(!left.some((row) => held.some((h) => h.id === row.id)), JSON.stringify(left));
        const first = held[0].start.slice(0, -3);
        await waitFor(() => listener.stdout.includes(first), 'a released message on stdout');
    });

    it('answers mistakes with protocol errors and tool errors, and keeps serving', async () => {
        await rejectsWith(call(client, 'no_such_tool', {}), -32602, /no_such_tool/);
        await rejectsWith(call(client, 'send_message', { to: 5, text: 'x' }), -32602, /"to"/);
        await rejectsWith(call(client, 'send_message', { to: 'alice' }), -32602, /"text"/);
        await rejectsWith(call(client, 'read_log', { agent: 'alice', limit: 0 }), -32602, /"limit"/);
        await rejectsWith(call(client, 'list_agents', { verbose: true }), -32602, /verbose/);
        await rejectsWith(call(client, 'plant_alarm', { when: '+60', message: 'x', allow_past: 'yes' }),
                          -32602, /"allow_past"/);
        const badWhen = await call(client, 'plant_alarm',
                                   { agent: 'alice', when: 'soonish', message: 'x' });
        assert.equal(badWhen.isError, true);
        assert.match(badWhen.content[0].text, /soonish/);
        const badId = await call(client, 'send_message', { to: '../evil', text: 'x' });
        assert.equal(badId.isError, true);
        assert.match(badId.content[0].text, /"to"/);
        assert.deepEqual(await client.ping(), {});
    });
});

// ---- raw lines on standard input --------------------------------------------------

// `wyx mcp` with its output split into lines, each parsed.
function startRaw(home, args = ['mcp']) {
    const child = spawn(wyx, args, { env: home.env, cwd: home.root, stdio: ['pipe', 'pipe', 'pipe'] });
    const raw = { child, pending: '', lines: [], stderr: '', waiters: [] };
    child.stdout.on('data', (data) => {
        raw.pending += data.toString('utf8');
        let end;
        while ((end = raw.pending.indexOf('\n')) >= 0) {
            raw.lines.push(raw.pending.slice(0, end));
            raw.pending = raw.pending.slice(end + 1);
        }
        for (const wake of raw.waiters.splice(0)) wake();
    });
    child.stderr.on('data', (data) => { raw.stderr += data.toString('utf8'); });
    child.on('exit', () => { for (const wake of raw.waiters.splice(0)) wake(); });
    raw.exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    let read = 0;
    raw.send = (text) => new Promise((resolve, reject) => {
        const bytes = Buffer.concat([Buffer.isBuffer(text) ? text : Buffer.from(text, 'utf8'),
                                     Buffer.from('\n')]);
        child.stdin.write(bytes, (error) => (error ? reject(error) : resolve()));
    });
    raw.next = async () => {
        const deadline = Date.now() + WAIT_BOUND_MS;
        while (read >= raw.lines.length) {
            if (child.exitCode !== null) throw new Error(`wyx mcp ended: ${raw.stderr}`);
            if (Date.now() >= deadline) throw new Error('no answer from wyx mcp');
            await new Promise((resolve) => {
                raw.waiters.push(resolve);
                setTimeout(resolve, 200);
            });
        }
        const line = raw.lines[read++];
        // Nothing but protocol: every line is one JSON-RPC 2.0 message.
        const message = JSON.parse(line);
        assert.equal(message.jsonrpc, '2.0', line);
        return message;
    };
    raw.ask = async (text) => {
        await raw.send(text);
        return raw.next();
    };
    return raw;
}

const request = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, params });

function assertError(message, id, code) {
    assert.equal(message.id, id, JSON.stringify(message));
    assert.equal(message.error?.code, code, JSON.stringify(message));
    assert.ok(message.error.message.length > 0);
}

describe('wyx mcp on raw lines', () => {
    const home = makeHome();
    let raw;

    before(() => { raw = startRaw(home); });

    after(async () => {
        if (raw.child.exitCode === null) raw.child.kill();
        fs.rmSync(home.root, { recursive: true, force: true });
    });

    it('negotiates the protocol version', async () => {
        for (const [asked, given] of [[PREVIOUS, PREVIOUS], [LATEST, LATEST], ['1999-01-01', LATEST]]) {
            const answer = await raw.ask(request(1, 'initialize', {
                protocolVersion: asked, capabilities: {}, clientInfo: { name: 'raw', version: '0' } }));
            assert.equal(answer.result.protocolVersion, given, asked);
            assert.deepEqual(answer.result.capabilities, { tools: { listChanged: false } });
        }
        assertError(await raw.ask(request(2, 'initialize', { protocolVersion: 7 })), 2, -32602);
        // A notification gets no answer: the next line answers the ping.
        await raw.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
        assert.deepEqual(await raw.ask(request('p', 'ping')), { jsonrpc: '2.0', id: 'p', result: {} });
    });

    it('answers each malformed or mistaken message with its error and keeps serving', async () => {
        const cases = [
            ['malformed JSON', '{"jsonrpc":"2.0","id":1,"method":', null, -32700],
            ['not JSON at all', 'hello', null, -32700],
            ['bytes that are not UTF-8', Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":1,"method":"'),
                                                         Buffer.from([0xff]), Buffer.from('"}')]), null, -32700],
            ['unknown method', request(3, 'resources/list'), 3, -32601],
            ['a batch', `[${request(4, 'ping')}]`, null, -32600],
            ['a bare value', '42', null, -32600],
            ['an id that is no id', '{"jsonrpc":"2.0","id":true,"method":"ping"}', null, -32600],
            ['no jsonrpc member', '{"id":5,"method":"ping"}', 5, -32600],
            ['no method', '{"jsonrpc":"2.0","id":6}', 6, -32600],
            ['params that are no object', '{"jsonrpc":"2.0","id":7,"method":"ping","params":[1]}', 7, -32602],
            ['a tool call without a name', request(8, 'tools/call', {}), 8, -32602],
            ['an unknown tool', request(9, 'tools/call', { name: 'rm_rf' }), 9, -32602],
            ['arguments that are no object', request(10, 'tools/call', { name: 'list_agents', arguments: 'x' }), 10, -32602],
            ['a number for a text', request(11, 'tools/call', { name: 'send_message', arguments: { to: 1, text: 'x' } }), 11, -32602],
            ['a text for a number', request(12, 'tools/call', { name: 'read_log', arguments: { agent: 'a', limit: '3' } }), 12, -32602],
            ['a fraction for a number', request(13, 'tools/call', { name: 'read_log', arguments: { agent: 'a', limit: 1.5 } }), 13, -32602],
            ['a missing argument', request(14, 'tools/call', { name: 'cancel_alarm', arguments: { agent: 'a' } }), 14, -32602],
            ['nesting beyond reason', '['.repeat(100000) + ']'.repeat(100000), null, -32600],
        ];
        for (const [what, line, id, code] of cases) {
            const answer = await raw.ask(line);
            assert.equal(answer.error?.code, code, `${what}: ${JSON.stringify(answer)}`);
            assert.equal(answer.id, id, what);
            assert.deepEqual(await raw.ask(request('after', 'ping')),
                             { jsonrpc: '2.0', id: 'after', result: {} }, `ping after ${what}`);
        }
    });

    it('refuses an oversized line and keeps serving', async () => {
        const filler = 'a'.repeat(MAX_MESSAGE_BYTES);
        const oversized = await raw.ask(request(20, 'ping', { filler }));
        assertError(oversized, null, -32600);
        assert.match(oversized.error.message, /longer than 4194304 bytes/);
        assert.deepEqual(await raw.ask(request(21, 'ping')), { jsonrpc: '2.0', id: 21, result: {} });
        // A line of just under the bound is read.
        const near = request(22, 'ping', { f: '' });
        const fits = near.replace('"f":""', `"f":"${'b'.repeat(MAX_MESSAGE_BYTES - near.length)}"`);
        assert.equal(fits.length, MAX_MESSAGE_BYTES);
        assert.deepEqual(await raw.ask(fits), { jsonrpc: '2.0', id: 22, result: {} });
    });

    it('says plainly when a tool needs an agent the server was not given', async () => {
        const answer = await raw.ask(request(30, 'tools/call', {
            name: 'plant_alarm', arguments: { when: '+60', message: 'x' } }));
        assert.equal(answer.result.isError, true);
        assert.match(answer.result.content[0].text, /no agent given/);
        assert.equal(answer.result.structuredContent, undefined);
    });

    it('ends when its input ends', async () => {
        raw.child.stdin.end();
        assert.equal(await raw.exited, 0);
    });
});

describe('wyx mcp --as', () => {
    it('refuses an id that cannot name an agent', async () => {
        const home = makeHome();
        try {
            const done = spawnSync(wyx, ['mcp', '--as', '../x'], { env: home.env, input: '' });
            assert.equal(done.status, 2);
            assert.equal(done.stdout.length, 0);
            assert.match(done.stderr.toString(), /--as/);
        } finally {
            fs.rmSync(home.root, { recursive: true, force: true });
        }
    });
});
