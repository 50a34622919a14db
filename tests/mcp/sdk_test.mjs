// harnex-mcp driven by the official MCP TypeScript SDK client over stdio:
// initialize, list the tools, run bash and wait for its answer on the
// screen, drive less with keys, attach to a visible launch that tmux shows
// as a person's terminal and read the same screen, close everything, and
// record a session with a marker and play it back with asciinema, check
// that no process the test started is left.
//
//   node sdk_test.mjs <harnex-mcp> <harnex>
// Exit 0: passed; 1: failed; 77: skipped (this harnex has no terminal model).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const [harnexMcp, harnex] = process.argv.slice(2);
if (!harnexMcp || !harnex) {
  console.error('usage: node sdk_test.mjs <harnex-mcp> <harnex>');
  process.exit(2);
}

// The environment without harnex's session variables (a test run inside a
// harnex session would otherwise meet its recursion guard).
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('BRELLIX_')));

const probe = spawnSync(harnex, ['--persistent-session-json', '--', 'true'], { input: 'SCREEN\nCLOSE\n', env });
if (!String(probe.stdout).includes('"event":"screen"')) {
  console.log('skipped: this harnex has no terminal model (SCREEN)');
  process.exit(77);
}

// The direct children of a process: those of each of its threads (the
// server starts programs from the thread of the call).
const children = (pid) => {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number));
  } catch {
    return [];
  }
};
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
};
const eventually = async (predicate, ms = 20000) => {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
};

const transport = new StdioClientTransport({ command: harnexMcp, args: ['--harnex', harnex], env, stderr: 'pipe' });
let stderrText = '';
transport.stderr.on('data', (chunk) => { stderrText += chunk; });
const client = new Client({ name: 'harnex-mcp-sdk-test', version: '1.0.0' });
const tmuxServer = `harnex-mcp-sdk-${process.pid}`;
const tmux = (...args) => execFileSync('tmux', ['-L', tmuxServer, ...args], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
// Where the tmux server's socket file is, once it runs: removed at the end.
let tmuxSocketPath = '';
const visibleId = `lcs_mcp_sdk_${process.pid}`;
const socketPath = `/tmp/brellix-visible-${visibleId}.sock`;

const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
};
const wait = (session, pattern) => call('terminal_wait', { session, pattern, timeout_ms: 20000 });

try {
  await client.connect(transport);
  const serverPid = transport.pid;
  assert.equal(client.getServerVersion().name, 'harnex-mcp');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), [
    'terminal_ask_person', 'terminal_attach', 'terminal_close', 'terminal_keys', 'terminal_list', 'terminal_mark', 'terminal_output',
    'terminal_resize', 'terminal_screen', 'terminal_start', 'terminal_type', 'terminal_wait'].sort());

  // bash computes, and the answer is on the screen.
  const { session: shell } = await call('terminal_start', { argv: ['bash', '--norc', '--noprofile'], columns: 80, rows: 24 });
  await call('terminal_type', { session: shell, text: 'echo $((6*7))\r' });
  const answered = await wait(shell, '^42$');
  assert.equal(answered.reason, 'matched');
  assert.equal(answered.lines[answered.matched_row], '42');

  // less, by keys: it shows the first lines, scrolls with Down and quits with q.
  await call('terminal_type', { session: shell, text: 'seq 1 100 | less\r' });
  let screen = await wait(shell, '^23$');
  assert.equal(screen.alternate_screen, true);
  assert.equal(screen.lines[0], '1');
  await call('terminal_keys', { session: shell, keys: ['Down', 'Down'] });
  screen = await wait(shell, '^25$');
  assert.equal(screen.lines[0], '3');
  await call('terminal_keys', { session: shell, keys: ['q'] });
  screen = await call('terminal_wait', { session: shell, quiet_ms: 200, timeout_ms: 20000 });
  assert.equal(screen.alternate_screen, false);

  // A timeout is never a match.
  const timedOut = await call('terminal_wait', { session: shell, pattern: '^never here$', timeout_ms: 200 });
  assert.equal(timedOut.reason, 'timeout');

  // A recorded session: asciicast v2 with the agent's marker between two
  // commands, which asciinema plays; an existing file is never written over.
  const recordings = mkdtempSync(join(tmpdir(), 'harnex-mcp-sdk-'));
  try {
    const cast = join(recordings, 'run.cast');
    const recorded = await call('terminal_start', { argv: ['bash', '--norc', '--noprofile'], record: cast });
    assert.equal(recorded.recording, true);
    await call('terminal_type', { session: recorded.session, text: 'echo built-$((40+2))\r', pattern: '^built-42$' });
    assert.deepEqual(await call('terminal_mark', { session: recorded.session, label: 'tests-started' }),
                     { session: recorded.session, state: 'running', label: 'tests-started', marked: true });
    await call('terminal_type', { session: recorded.session, text: 'echo tested-$((6*7))\r', pattern: '^tested-42$' });
    await call('terminal_close', { session: recorded.session });
    const [header, ...events] = readFileSync(cast, 'utf8').trimEnd().split('\n').map((line) => JSON.parse(line));
    assert.equal(header.version, 2);
    assert.deepEqual([header.width, header.height], [80, 24]);
    const markAt = events.findIndex(([, kind, label]) => kind === 'm' && label === 'tests-started');
    assert.ok(markAt > 0, 'the marker is not in the recording');
    const printed = (list) => list.filter(([, kind]) => kind === 'o').map(([, , text]) => text).join('');
    assert.match(printed(events.slice(0, markAt)), /built-42/);
    assert.match(printed(events.slice(markAt)), /tested-42/);
    // asciinema wants a terminal: it plays the file in one of the server's.
    const player = await call('terminal_start', { argv: ['asciinema', 'cat', cast] });
    const played = await call('terminal_wait', { session: player.session, until_exit: true, timeout_ms: 20000 });
    assert.equal(played.exit_code, 0);
    assert.ok(played.lines.includes('tested-42'), played.lines.join('\n'));
    await call('terminal_close', { session: player.session });

    writeFileSync(join(recordings, 'taken.cast'), 'kept');
    const refused = await client.callTool({ name: 'terminal_start', arguments: { argv: ['bash'], record: join(recordings, 'taken.cast') } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /record_file_exists/);
    assert.equal(readFileSync(join(recordings, 'taken.cast'), 'utf8'), 'kept');
  } finally {
    rmSync(recordings, { recursive: true, force: true });
  }

  // A visible launch in tmux plays the person's terminal; the agent attaches and sees what tmux shows.
  tmux('-f', '/dev/null', 'new-session', '-d', '-x', '80', '-y', '24',
       `env BRELLIX_VISIBLE_CONTROL=1 BRELLIX_VISIBLE_SESSION_ID=${visibleId} ${harnex} -- bash --norc --noprofile`);
  assert.ok(await eventually(() => existsSync(socketPath)), 'the visible launch made no socket');
  tmuxSocketPath = tmux('display', '-p', '#{socket_path}').trim();
  const personHarnex = Number(tmux('display', '-p', '#{pane_pid}').trim());
  // The agent finds the person's launch among the ones it could attach to.
  assert.ok((await call('terminal_list', {})).visible.includes(visibleId), 'the visible launch is not listed');
  const { session: person } = await call('terminal_attach', { session_id: visibleId });
  await call('terminal_type', { session: person, text: 'echo seen-by-$((40+2))\r' });
  await wait(person, '^seen-by-42$');
  const settled = await call('terminal_wait', { session: person, quiet_ms: 300, timeout_ms: 20000 });
  const pane = tmux('capture-pane', '-p').split('\n').slice(0, 24).map((row) => row.trimEnd());
  assert.deepEqual(settled.lines.map((row) => row.trimEnd()), pane);
  const cursor = tmux('display', '-p', '#{cursor_x} #{cursor_y}').trim();
  assert.equal(`${settled.cursor_column} ${settled.cursor_row}`, cursor);
  const detached = await call('terminal_close', { session: person });
  assert.equal(detached.ended, false);

  // Everything the server started ends with it.
  const started = children(serverPid).flatMap((pid) => [pid, ...children(pid)]);
  assert.ok(started.length >= 2, 'the hidden terminal has its harnex and bash');
  assert.deepEqual((await call('terminal_list', {})).sessions.map((s) => s.session), [shell]);
  await call('terminal_close', { session: shell });
  await client.close();
  assert.ok(await eventually(() => started.every((pid) => !alive(pid)) && !alive(serverPid)),
            'a process of the server is left');
  assert.equal(stderrText, '');
  tmux('kill-server');
  assert.ok(await eventually(() => !alive(personHarnex)), 'the visible launch is left');
  console.log('ok: harnex-mcp passed the SDK client test');
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await client.close().catch(() => {});
  try { tmux('kill-server'); } catch { /* already gone */ }
  // A server killed while its pane's program runs leaves its socket file.
  if (tmuxSocketPath) try { unlinkSync(tmuxSocketPath); } catch { /* already gone */ }
  try { unlinkSync(socketPath); } catch { /* already gone */ }
}
