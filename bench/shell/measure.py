"""Start-to-first-frame time and memory of tavo against a bare WebKitGTK window showing the same
page. Each program prints "first-frame <CLOCK_MONOTONIC µs>"; memory is summed over the program
and every process below it (web, network and sandbox helpers) a moment after that frame."""

import os
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get('TAVO_BENCH_RUNS', '5'))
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
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    selector = selectors.DefaultSelector()
    selector.register(process.stderr, selectors.EVENT_READ)
    frame = None
    deadline = start + 60
    while frame is None and time.monotonic() < deadline:
        if selector.select(timeout=1):
            line = process.stderr.readline()
            if not line:
                break
            if line.startswith('first-frame '):
                frame = int(line.split()[1]) / 1e6 - start
    if frame is None:
        process.kill()
        raise SystemExit(f'no first frame from {command[0]}')
    time.sleep(SETTLE)
    pss, rss = memory_kib(process.pid)
    for p in reversed(tree(process.pid)):
        try:
            os.kill(p, 15)
        except ProcessLookupError:
            pass
    process.wait(timeout=20)
    time.sleep(0.5)  # let the web processes of this run go before the next starts
    return frame, pss, rss


def main():
    tavo, bare, page, report = sys.argv[1:5]
    programs = {'tavo': [tavo], 'bare WebKitGTK window': [bare, page]}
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

    lines = [f'shell, medians of {RUNS} warm runs (target: within 1.2x of the bare window)']
    rows = [('start to first drawn frame', 0, 1000, 'ms'),
            ('memory after load, PSS', 1, 1 / 1024, 'MiB'),
            ('memory after load, RSS', 2, 1 / 1024, 'MiB')]
    for label, index, scale, unit in rows:
        ours, theirs = median('tavo', index), median('bare WebKitGTK window', index)
        lines.append(f'  {label:28} tavo {ours * scale:8.1f} {unit}   bare {theirs * scale:8.1f}'
                     f' {unit}   ratio {ours / theirs:5.2f}')
    with open(report, 'w') as f:  # the session's daemons share our stdout
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
