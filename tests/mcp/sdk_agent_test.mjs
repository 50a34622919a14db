// harnex-mcp driven by the official MCP TypeScript SDK client the way a
// coding agent drives it: a long wait cancelled by the client while other
// calls go on, progress while a wait runs, how a program ended, a command
// that cannot run, typing and reading in one call, a match that waits for
// a slowly drawn screen to settle, a bracketed paste into vim, the styled
// runs of a menu, and the output pages of a long listing.
//
//   node sdk_agent_test.mjs <harnex-mcp> <harnex>
// Exit 0: passed; 1: failed; 77: skipped (this harnex has no terminal model).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const [harnexMcp, harnex] = process.argv.slice(2);
if (!harnexMcp || !harnex) {
  console.error('usage: node sdk_agent_test.mjs <harnex-mcp> <harnex>');
  process.exit(2);
}
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('BRELLIX_')));
const probe = spawnSync(harnex, ['--persistent-session-json', '--', 'true'], { input: 'SCREEN\nCLOSE\n', env });
if (!String(probe.stdout).includes('"event":"screen"')) {
  console.log('skipped: this harnex has no terminal model (SCREEN)');
  process.exit(77);
}
const has = (program) => spawnSync('sh', ['-c', `command -v ${program}`], { env }).status === 0;

// The direct children of a process: those of each of its threads.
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

const scratch = mkdtempSync(join(tmpdir(), 'harnex-mcp-agent-'));
const transport = new StdioClientTransport({ command: harnexMcp, args: ['--harnex', harnex], env, stderr: 'pipe' });
let stderrText = '';
transport.stderr.on('data', (chunk) => { stderrText += chunk; });
const client = new Client({ name: 'harnex-mcp-agent-test', version: '1.0.0' });

const callResult = (name, args, options) => client.callTool({ name, arguments: args }, undefined, options);
const call = async (name, args, options) => {
  const result = await callResult(name, args, options);
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
};
const start = async (argv, size = {}) => (await call('terminal_start', { argv, ...size })).session;

try {
  await client.connect(transport);
  const serverPid = transport.pid;
  // Listing the tools makes the client check every structured result against its tool's output schema.
  const { tools } = await client.listTools();
  const hints = Object.fromEntries(tools.map((t) => [t.name, [t.annotations.readOnlyHint, t.annotations.destructiveHint]]));
  assert.deepEqual(hints.terminal_wait, [true, false]);
  assert.deepEqual(hints.terminal_close, [false, true]);

  // A long wait, cancelled by the client, answers nothing; the server answers at once meanwhile and after.
  const idle = await start(['cat']);
  const busy = await start(['bash', '--norc', '--noprofile']);
  const abort = new AbortController();
  const longWait = callResult('terminal_wait', { session: idle, pattern: '^never$', timeout_ms: 55000 },
                              { signal: abort.signal, timeout: 70000 });
  // Meanwhile another session is typed into and read, and the waiting one is read too.
  const typed = await call('terminal_type', { session: busy, text: 'echo $((6*7))\r', pattern: '^42$', timeout_ms: 20000 });
  assert.equal(typed.reason, 'matched');
  assert.equal(typed.lines[typed.matched_row], '42');
  assert.equal((await call('terminal_screen', { session: idle })).state, 'running');
  setTimeout(() => abort.abort(), 200);
  await assert.rejects(longWait, (error) => error.name === 'AbortError' || /abort/i.test(String(error)));
  await client.ping();
  assert.equal((await call('terminal_type', { session: idle, text: 'still here\r', pattern: '^still here$' })).reason,
               'matched');

  // Progress while a wait runs, with the message a host shows.
  const progress = [];
  const slept = await call('terminal_wait', { session: await start(['sh', '-c', 'sleep 6; exit 3']), until_exit: true, timeout_ms: 20000 },
                           { onprogress: (p) => progress.push(p), timeout: 30000 });
  assert.equal(slept.reason, 'exited');
  assert.ok(progress.length >= 1, 'no progress notification');
  assert.equal(progress[0].message, 'waiting for the program to exit, 5 s');

  // How it ended: exit 3, in the wait and in the list.
  assert.equal(slept.exit_code, 3);
  const listed = (await call('terminal_list', {})).sessions.find((s) => s.session === slept.session);
  assert.equal(listed.exit_code, 3);

  // A command that cannot run is an error, never a session.
  const script = join(scratch, 'script');
  writeFileSync(script, '#!/nonexistent/interpreter\necho hi\n');
  chmodSync(script, 0o755);
  for (const [argv, reason] of [[['/tmp'], 'not_executable'], [[script], 'bad_interpreter'],
                                [['no-such-program-anywhere'], 'not_found']]) {
    const refused = await callResult('terminal_start', { argv });
    assert.equal(refused.isError, true, JSON.stringify(argv));
    assert.match(refused.content[0].text, new RegExp(reason));
  }

  // Type and read in one call on a REPL: the wait starts after the input, so the old prompt never matches.
  const repl = await start(['python3', '-q']);
  await call('terminal_wait', { session: repl, pattern: '>>> $', timeout_ms: 20000 });
  const answer = await call('terminal_type', { session: repl, text: '6*7\r', pattern: '>>> $', timeout_ms: 20000 });
  assert.equal(answer.reason, 'matched');
  assert.deepEqual(answer.lines.slice(0, 3), ['>>> 6*7', '42', '>>>']);
  const shouted = await call('terminal_type', { session: repl, text: 'print("DONE")\r', pattern: '^done$', case_insensitive: true });
  assert.equal(shouted.lines[shouted.matched_row], 'DONE');

  // A match on a screen that is still being drawn is reported once it has settled.
  const drawing = await start(['sh', '-c', 'printf "MENU\\n"; sleep 0.3; for i in 1 2 3 4 5 6; do printf "item $i\\n"; sleep 0.05; done; exec sleep 60']);
  const settledMenu = await call('terminal_wait', { session: drawing, pattern: '^MENU$', settle_ms: 600, timeout_ms: 20000 });
  assert.equal(settledMenu.settled, true);
  assert.deepEqual(settledMenu.lines.slice(0, 7), ['MENU', 'item 1', 'item 2', 'item 3', 'item 4', 'item 5', 'item 6']);

  // The selected entry of a menu drawn in reverse video, found from the styled runs.
  const menu = await start(['sh', '-c', 'printf "  apples\\n\\033[7m> pears\\033[0m\\n  plums\\n"; exec sleep 60']);
  const styled = await call('terminal_wait', { session: menu, pattern: 'plums', settle_ms: 100, styles: true, timeout_ms: 20000 });
  if (styled.styles !== undefined) {
    const reversed = styled.styles.filter((run) => run.attributes.includes('reverse'));
    assert.deepEqual(reversed.map((run) => [run.row, run.column, run.text]), [[1, 0, '> pears']]);
    assert.equal(reversed[0].foreground, 'default background');
  } else {
    console.log('note: this harnex gives no styles; the menu case is not checked');
  }

  // A bracketed paste of indented code into vim arrives unchanged, autoindent or not.
  if (has('vim')) {
    const file = join(scratch, 'pasted.py');
    const code = 'def f(x):\n    if x:\n        return 1\n    return 2\n';
    const vim = await start(['vim', '-u', 'NONE', '-i', 'NONE', '-N', '-c', 'set autoindent', file], { columns: 80, rows: 24 });
    await call('terminal_wait', { session: vim, pattern: 'pasted\\.py', settle_ms: 200, timeout_ms: 20000 });
    await call('terminal_keys', { session: vim, keys: ['i'] });
    const pasted = await call('terminal_type', { session: vim, text: code, quiet_ms: 200, timeout_ms: 20000 });
    assert.equal(pasted.pasted, true);
    await call('terminal_keys', { session: vim, keys: ['Escape', ':', 'w', 'q', 'Enter'], until_exit: true, timeout_ms: 20000 });
    assert.equal(readFileSync(file, 'utf8'), code + '\n');
  } else {
    console.log('note: vim is not installed; the paste case is not checked');
  }

  // A long listing read back through the output pages with nothing missing.
  const listing = await start(['sh', '-c', "seq -f 'line-%06g-abcdefghij' 1 8000; exec sleep 60"]);
  await call('terminal_wait', { session: listing, pattern: 'line-008000-', timeout_ms: 20000 });
  const first = await call('terminal_output', { session: listing });
  if (first.lines !== undefined) {
    const rows = [...first.lines];
    let page = first;
    while (page.more) {
      page = await call('terminal_output', { session: listing, max_rows: 1000 });
      rows.push(...page.lines);
    }
    const numbered = rows.filter((row) => row.startsWith('line-'));
    assert.equal(numbered.length, 8000);
    numbered.forEach((row, i) => assert.equal(row, `line-${String(i + 1).padStart(6, '0')}-abcdefghij`));
    // Past the history's bound, the first page says how many rows were given up before it.
    const flood = await start(['sh', '-c', "seq -f 'row-%06g' 1 12000; exec sleep 60"]);
    await call('terminal_wait', { session: flood, pattern: 'row-012000', timeout_ms: 20000 });
    const oldest = await call('terminal_output', { session: flood });
    assert.ok(oldest.skipped_rows > 0, JSON.stringify(oldest).slice(0, 300));
    assert.equal(oldest.skipped_rows, oldest.given_up_rows);
    assert.equal(oldest.lines[0], `row-${String(oldest.first_row + 1).padStart(6, '0')}`);
    const next = await call('terminal_output', { session: flood, max_rows: 5 });
    assert.equal(next.first_row, oldest.next_row);
    assert.equal(next.skipped_rows, 0);
  } else {
    console.log('note: this harnex keeps no history; the output pages are not checked');
  }

  // Everything the server started ends with it.
  const started = children(serverPid).flatMap((pid) => [pid, ...children(pid)]);
  await client.close();
  assert.ok(await eventually(() => started.every((pid) => !alive(pid)) && !alive(serverPid)),
            'a process of the server is left');
  assert.equal(stderrText, '');
  console.log('ok: harnex-mcp passed the SDK agent test');
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await client.close().catch(() => {});
  rmSync(scratch, { recursive: true, force: true });
}
