"""Start-to-first-frame time and memory of tavo against a bare WebKitGTK window showing the same
page. Each program prints "first-frame <CLOCK_MONOTONIC µs>"; memory is summed over the program
and every process below it (web, network and sandbox helpers) a moment after that frame.
The two programs run in turns (tavo, bare, tavo, bare, ...), so that both see the same load; the
ratio is taken per pair and reported as a median with its spread. tavo also prints
"mark <step> <µs>" lines, from which the start-up profile is made."""

import os
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get('TAVO_BENCH_RUNS', '8'))
SETTLE = 2.0


def children(pid):
    found = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    if int(f.read().rsplit(')', 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, ValueError):
                pass
    return found


def tree(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(children(p))
    return seen


def memory_kib(pid):
    pss = rss = 0
    for p in tree(pid):
        try:
            with open(f'/proc/{p}/smaps_rollup') as f:
                for line in f:
                    if line.startswith('Pss:'):
                        pss += int(line.split()[1])
                    elif line.startswith('Rss:'):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss


def run_once(command, env):
    start = time.monotonic()
    # Unbuffered, so that a line that came with the one before is not left in a buffer that
    # select() cannot see.
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               bufsize=0)
    selector = selectors.DefaultSelector()
    selector.register(process.stderr, selectors.EVENT_READ)
    frame = None
    marks = {}
    seen = []
    deadline = start + 60
    while frame is None and time.monotonic() < deadline:
        if selector.select(timeout=1):
            line = process.stderr.readline().decode(errors='replace')
            if not line:
                break
            seen.append(line)
            if line.startswith('first-frame '):
                frame = int(line.split()[1]) / 1e6 - start
            elif line.startswith('mark '):
                _, step, when = line.split()
                marks[step] = int(when) / 1e6 - start
    if frame is None:
        process.kill()
        raise SystemExit(f'no first frame from {" ".join(command)} within 60 s; its stderr:\n'
                         + ''.join(seen[-20:]))
    time.sleep(SETTLE)
    pss, rss = memory_kib(process.pid)
    for p in reversed(tree(process.pid)):
        try:
            os.kill(p, 15)
        except ProcessLookupError:
            pass
    process.wait(timeout=20)
    time.sleep(0.5)  # let the web processes of this run go before the next starts
    return frame, pss, rss, marks


def main():
    tavo, bare, page, report = sys.argv[1:5]
    programs = {'tavo': [tavo], 'bare WebKitGTK window': [bare, page],
                'bare window, sandboxed': [bare, page, '--sandbox']}
    results = {name: [] for name in programs}
    homes = {}
    for name in programs:
        home = tempfile.mkdtemp(prefix='tavo-bench-')
        os.mkdir(os.path.join(home, 'run'), 0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, 'run'),
                   XDG_DATA_HOME=os.path.join(home, 'data'),
                   XDG_CACHE_HOME=os.path.join(home, 'cache'))
        homes[name] = env
        run_once(programs[name], env)  # warm-up: profile folders exist, files are cached
    for _ in range(RUNS):
        for name, command in programs.items():
            results[name].append(run_once(command, homes[name]))

    def median(name, index):
        return statistics.median(r[index] for r in results[name])

    def spread(values):
        values = sorted(values)
        q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
        return f'median {statistics.median(values):5.2f}  IQR {q[0]:5.2f}-{q[2]:5.2f}  ' \
               f'range {values[0]:5.2f}-{values[-1]:5.2f}'

    ours, bare = results['tavo'], results['bare WebKitGTK window']
    load = os.getloadavg()
    lines = [f'shell, {RUNS} warm runs of each, interleaved (target: within 1.2x of the bare '
             f'window); load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} on '
             f'{os.cpu_count()} cores']
    rows = [('start to first drawn frame', 0, 1000, 'ms'),
            ('memory after load, PSS', 1, 1 / 1024, 'MiB'),
            ('memory after load, RSS', 2, 1 / 1024, 'MiB')]
    sandboxed = results['bare window, sandboxed']
    for label, index, scale, unit in rows:
        lines.append(f'  {label:28} tavo {median("tavo", index) * scale:8.1f} {unit}   bare '
                     f'{median("bare WebKitGTK window", index) * scale:8.1f} {unit}   bare '
                     f'sandboxed {median("bare window, sandboxed", index) * scale:8.1f} {unit}')
        lines.append(f'  {"":28} ratio tavo/bare per run: '
                     + spread([a[index] / b[index] for a, b in zip(ours, bare)]))
        if index == 0:
            lines.append(f'  {"":28} ratio tavo/bare sandboxed:  '
                         + spread([a[index] / b[index] for a, b in zip(ours, sandboxed)]))
    steps = [('main', 'process start to main (exec, libraries)'),
             ('context-built', 'application context (icons decoded)'),
             ('gtk-ready', 'single-instance lock, GTK and display'),
             ('web-context', 'web context and data manager, sandbox on, scheme'),
             ('web-view', 'user scripts, settings, the web view'),
             ('load-started', 'window, page colour, load of the page started'),
             ('window-created', 'window shown (realised and mapped)'),
             ('tray-created', 'tray (session bus, item, menu)'),
             ('load-committed', 'web process started, first response'),
             ('load-finished', "page's scripts, styles and its own start"),
             ('first-frame', 'first frame drawn after the load')]
    lines.append('  tavo start-up profile (medians; ms since process start, and the step)')
    previous = 0.0
    for step, what in steps:
        if step == 'first-frame':
            at = median('tavo', 0)
        else:
            values = [r[3][step] for r in ours if step in r[3]]
            if not values:
                continue
            at = statistics.median(values)
        lines.append(f'    {step:15} {at * 1000:7.1f}  +{(at - previous) * 1000:6.1f}  {what}')
        previous = at
    with open(report, 'w') as f:  # the session's daemons share our stdout
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
