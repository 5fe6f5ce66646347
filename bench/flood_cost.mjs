// What another account's flood of connections costs the user: the user's page loads (median and
// slowest) while uid 65534 connects and closes from 8 workers, and the web host's CPU time per
// flooding connection. Loopback only. Usage (as root, to play the other account):
//   node bench/flood_cost.mjs build/morvik [seconds] [connections per second, 0: as fast as
//   they go]
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { readFileSync } from 'node:fs';

import { startMorvik } from '../tests/e2e/harness.mjs';

const binary = process.argv[2] ?? 'build/morvik';
const seconds = Number(process.argv[3] ?? 10);
const rate = Number(process.argv[4] ?? 0);
const k_nobody = 65534;
const k_ticks = 100; // USER_HZ

const k_flood = String.raw`
import net from 'node:net';
const [port, ms, rate] = process.argv.slice(1).map(Number);
let made = 0;
const start = Date.now();
const end = start + ms;
const gap = rate > 0 ? 8000 / rate : 0; // each worker's share of the rate
const one = () => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('connect', () => socket.destroy());
  socket.on('close', resolve);
  socket.on('error', () => {});
});
const worker = async () => {
  for (let mine = 1; Date.now() < end; mine++) {
    made++;
    await one();
    const wait = start + mine * gap - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
};
await Promise.all(Array.from({ length: 8 }, worker));
console.log(made);
`;

function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

// One page load as the user's browser makes it: the window's page with its cookie.
function load(app) {
  const url = new URL(app.urls.get('main'));
  return new Promise((resolve) => {
    const start = performance.now();
    const req = request(
      {
        host: '127.0.0.1',
        port: url.port,
        path: url.pathname + url.search,
        agent: false,
        headers: { Cookie: `morvik-${url.port}=${app.token}`, Connection: 'close' },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve({ ms: performance.now() - start, status: res.statusCode }));
      },
    );
    req.setTimeout(10_000, () => req.destroy());
    req.on('error', () => resolve({ ms: performance.now() - start, status: 0 }));
    req.end();
  });
}

async function loads(app, until) {
  const times = [];
  let failed = 0;
  while (performance.now() < until) {
    const { ms, status } = await load(app);
    if (status === 200) times.push(ms);
    else failed++;
    await new Promise((r) => setTimeout(r, 100));
  }
  times.sort((a, b) => a - b);
  return { n: times.length, failed, median: times[times.length >> 1] ?? NaN, max: times.at(-1) ?? NaN };
}

const app = await startMorvik(binary, [], { settings: { 'config.json': { version: 2, onboarded: true } } });
app.exited.then((how) => (app.exitCode = how));
try {
  const port = Number(new URL(app.origin).port);
  const quiet = await loads(app, performance.now() + 3000);
  const before = cpuTicks(app.pid);
  const flood = spawn(
    process.execPath,
    ['--input-type=module', '-e', k_flood, String(port), String(seconds * 1000), String(rate)],
    {
      uid: k_nobody,
      gid: k_nobody,
      cwd: '/',
      env: { PATH: '/usr/bin:/bin' },
      stdio: ['ignore', 'pipe', 'inherit'],
    },
  );
  const exited = new Promise((r) => flood.once('exit', r));
  let made = '';
  flood.stdout.on('data', (d) => (made += d));
  const flooded = await loads(app, performance.now() + seconds * 1000);
  await exited;
  if (app.exitCode !== undefined) throw new Error(`morvik ended: ${app.stderr()}`);
  const cpu = (cpuTicks(app.pid) - before) / k_ticks;
  const connections = Number(made);
  const fmt = (r) => `median ${r.median.toFixed(1)} ms, max ${r.max.toFixed(1)} ms (${r.n} loads, ${r.failed} failed)`;
  console.log(`quiet:   ${fmt(quiet)}`);
  console.log(`flooded: ${fmt(flooded)}`);
  console.log(
    `flood: ${connections} connections in ${seconds} s (${Math.round(connections / seconds)}/s); ` +
      `web host CPU ${cpu.toFixed(2)} s = ${((cpu / seconds) * 100).toFixed(0)} % of a core, ` +
      `${((cpu * 1e6) / connections).toFixed(0)} µs per connection`,
  );
  console.log(`load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
} finally {
  await app.stop();
}
