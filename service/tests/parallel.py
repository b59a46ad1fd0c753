"""Runs the service's Python test files side by side: each test in a process of its own (a class
that sets up shared state for its tests, in setUpClass, as one), JOBS at once. Every test already
starts its own tavo-sync on a free port with its own scratch folder or PostgreSQL database, so
they do not meet. Each file's output is printed whole once its last test has ended.

Usage: parallel.py [-j JOBS] [--timeout SECONDS] FILE...   (exit status 1 when any test failed)
"""
import argparse
import concurrent.futures
import importlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = re.compile(r"\n-{70}\nRan (\d+) tests? in [0-9.]+s\n\n(OK|FAILED)[^\n]*\n*$")


def units(module_name):
    """The test ids of a module, a class with class-level set-up kept whole."""
    module = importlib.import_module(module_name)
    found = []
    for suite in unittest.defaultTestLoader.loadTestsFromModule(module):
        tests = list(suite)
        if not tests:
            continue
        cls = type(tests[0])
        if cls.__module__ != module_name:
            continue  # imported from another file, which runs it
        shared = (cls.setUpClass.__func__ is not unittest.TestCase.setUpClass.__func__
                  or cls.tearDownClass.__func__ is not unittest.TestCase.tearDownClass.__func__)
        if shared:
            found.append(f"{module_name}.{cls.__name__}")
        else:
            found.extend(t.id() for t in tests)
    return found


running = set()  # process groups of the tests under way, ended with the runner


def run(unit, timeout):
    began = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-W", "ignore::ResourceWarning", "-m", "unittest", "-v",
                             unit], cwd=HERE, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    running.add(proc.pid)
    try:
        output, _ = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        output, _ = proc.communicate()
        output += f"\n{unit}: still running after {timeout} s, stopped\n"
        status = 1
    finally:
        running.discard(proc.pid)
    return unit, status, output, time.monotonic() - began


def stop(signum, _frame):
    for pgid in list(running):
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            pass  # ended meanwhile
    sys.exit(128 + signum)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", "--jobs", type=int, default=max(2, len(os.sched_getaffinity(0)) // 2))
    parser.add_argument("--timeout", type=int, default=900, help="for each test")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.path.insert(0, HERE)
    plan = {}  # module -> its units
    for path in args.files:
        name = os.path.splitext(os.path.basename(path))[0]
        plan[name] = units(name)
    order = [(m, u) for m, us in plan.items() for u in us]

    lock = threading.Lock()
    results = {m: [] for m in plan}
    began = time.monotonic()
    failed = []

    def report(module):
        module_file = sys.modules[module].__file__
        doc = " ".join((sys.modules[module].__doc__ or "").strip().split("\n\n")[0].split())
        print(f"-- {os.path.relpath(module_file)}: {doc}")
        ran, bad = 0, 0
        by_unit = dict((u, r) for u, *r in results[module])
        for unit in plan[module]:
            status, output, _ = by_unit[unit]
            m = SUMMARY.search(output)
            if m:
                ran += int(m.group(1))
                output = output[: m.start()] + "\n"
            if status:
                bad += 1
            print(output.rstrip("\n"))
        slowest = max((r[3] for r in results[module]), default=0)
        verdict = "OK" if not bad else f"FAILED ({bad} of {len(plan[module])} runs)"
        print(f"Ran {ran} tests of {module}, the slowest run {slowest:.1f} s: {verdict}\n", flush=True)
        if bad:
            failed.append(module)

    for module in [m for m, us in plan.items() if not us]:
        report(module)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(run, u, args.timeout) for _, u in order]
        for future in concurrent.futures.as_completed(futures):
            unit, status, output, took = future.result()
            module = next(m for m, us in plan.items() if unit in us)
            with lock:
                results[module].append((unit, status, output, took))
                if len(results[module]) == len(plan[module]):
                    report(module)
    print(f"{len(order)} runs of {len(plan)} files in {time.monotonic() - began:.0f} s, "
          f"{args.jobs} at once" + (f"; failed: {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
