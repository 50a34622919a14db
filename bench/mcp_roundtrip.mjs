// One agent keystroke round trip: type a line into a terminal and wait until
// it shows on the screen. Through harnex-mcp with the official MCP
// TypeScript SDK client (terminal_type with its wait in one call, and as two
// calls: terminal_type, then terminal_wait for the line), beside what an
// agent does without such a server: tmux send-keys, then capture-pane in a
// polling loop (every 50 ms, as such loops commonly do, and back to back
// with no pause, the fastest that loop can go). Then a cancelled wait: from
// the client's abort to the next answered call (a ping, and a read of the
// session the wait was on).
//
//   node bench/mcp_roundtrip.mjs <harnex-mcp> <harnex> [rounds]
// Needs tests/mcp/node_modules (scripts/setup.sh runs npm ci there) and tmux.
import { execFile, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';

const sdk = new URL('../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/', import.meta.url);
const { Client } = await import(new URL('client/index.js', sdk));
const { StdioClientTransport } = await import(new URL('client/stdio.js', sdk));
const run = promisify(execFile);

const [harnexMcp, harnex, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 300);
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('BRELLIX_')));
const probe = spawnSync(harnex, ['--persistent-session-json', '--', 'true'], { input: 'SCREEN\nCLOSE\n', env });
if (!String(probe.stdout).includes('"event":"screen"')) {
  console.log('skipped: this harnex has no terminal model (SCREEN)');
  process.exit(0);
}

const stats = (ms) => {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p99: at(0.99), n: s.length };
};
const show = (label, st) =>
  console.log(`${label.padEnd(46)} median ${st.median.toFixed(3).padStart(8)} ms   p99 ${st.p99.toFixed(3).padStart(8)} ms   (${st.n} rounds)`);

// harnex-mcp through the SDK client.
const transport = new StdioClientTransport({ command: harnexMcp, args: ['--harnex', harnex], env });
const client = new Client({ name: 'mcp-roundtrip-bench', version: '1' });
await client.connect(transport);
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
  return r.structuredContent;
};
const { session } = await call('terminal_start', { argv: ['cat'], columns: 80, rows: 24 });
const mcp = [];
for (let i = 0; i < rounds + 20; i++) {
  const token = `mcp${i}x`;
  const t0 = process.hrtime.bigint();
  await call('terminal_type', { session, text: `${token}\r` });
  const r = await call('terminal_wait', { session, pattern: `^${token}$`, timeout_ms: 10000 });
  const t1 = process.hrtime.bigint();
  if (r.reason !== 'matched') throw new Error(`round ${i}: ${r.reason}`);
  if (i >= 20) mcp.push(Number(t1 - t0) / 1e6);  // the first rounds warm up
}
const oneCall = [];
for (let i = 0; i < rounds + 20; i++) {
  const token = `one${i}x`;
  const t0 = process.hrtime.bigint();
  const r = await call('terminal_type', { session, text: `${token}\r`, pattern: `^${token}$`, timeout_ms: 10000 });
  const t1 = process.hrtime.bigint();
  if (r.reason !== 'matched') throw new Error(`round ${i}: ${r.reason}`);
  if (i >= 20) oneCall.push(Number(t1 - t0) / 1e6);
}
// A wait cancelled by the client: abort, then the next call's answer.
const afterPing = [];
const afterRead = [];
for (let i = 0; i < 40; i++) {
  for (const [times, next] of [[afterPing, () => client.ping()],
                               [afterRead, () => call('terminal_screen', { session })]]) {
    const abort = new AbortController();
    const waiting = client.callTool({ name: 'terminal_wait', arguments: { session, pattern: '^never$', timeout_ms: 55000 } },
                                    undefined, { signal: abort.signal, timeout: 70000 }).catch(() => {});
    await new Promise((r) => setTimeout(r, 30));
    const t0 = process.hrtime.bigint();
    abort.abort();
    await next();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await waiting;
  }
}
await call('terminal_close', { session });
await client.close();

// tmux: send-keys, then capture-pane until the line shows.
const server = `mcp-bench-${process.pid}`;
const tmux = (...args) => run('tmux', ['-L', server, ...args], { env });
await tmux('-f', '/dev/null', 'new-session', '-d', '-x', '80', '-y', '24', 'cat');
const tmuxRounds = async (label, pauseMs, n) => {
  const times = [];
  for (let i = 0; i < n; i++) {
    const token = `${label}${i}x`;
    const t0 = process.hrtime.bigint();
    await tmux('send-keys', '-l', token);
    await tmux('send-keys', 'Enter');
    for (;;) {
      const { stdout } = await tmux('capture-pane', '-p');
      if (stdout.split('\n').includes(token)) break;
      if (pauseMs > 0) await new Promise((r) => setTimeout(r, pauseMs));
    }
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return stats(times);
};
const tmuxTight = await tmuxRounds('tight', 0, Math.min(rounds, 200));
const tmux50 = await tmuxRounds('poll', 50, Math.min(rounds, 60));
await tmux('kill-server');

const m = stats(mcp);
const one = stats(oneCall);
show('harnex-mcp: terminal_type with its wait (SDK)', one);
show('harnex-mcp: terminal_type + terminal_wait (SDK)', m);
show('tmux send-keys + capture-pane, no pause', tmuxTight);
show('tmux send-keys + capture-pane every 50 ms', tmux50);
console.log(`tmux polling every 50 ms / harnex-mcp: ${(tmux50.median / m.median).toFixed(1)}x median`);
console.log(`tmux polling with no pause / harnex-mcp: ${(tmuxTight.median / m.median).toFixed(1)}x median`);
console.log(`two calls / one call: ${(m.median / one.median).toFixed(2)}x median`);
console.log(`tmux polling every 50 ms / one call: ${(tmux50.median / one.median).toFixed(1)}x median, ` +
            `no pause / one call: ${(tmuxTight.median / one.median).toFixed(1)}x`);
show('cancelled wait: abort to the next ping answered', stats(afterPing));
show('cancelled wait: abort to a read of its session', stats(afterRead));
