"""Desktops for a benchmark driven from elsewhere (bench/app-driver.ts), one at a time, each with
its own home, D-Bus session and Secret Service, started with the desktop tier's harness. Reads
commands on stdin and answers each with a line of JSON on stdout:
  start NAME  -> {"webdriver": URL, "session": ID, "pid": PID of the program}
  close       -> {}  (the current device ends, its home removed)
Ends, closing the current device, when stdin ends. Run inside xvfb-run + dbus-run-session."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests',
                                'desktop'))

from desktop import Device, ensure_session  # noqa: E402


def answer(value):
    print(json.dumps(value), flush=True)


def main():
    ensure_session()
    device = None
    try:
        for line in sys.stdin:
            command, _, name = line.strip().partition(' ')
            if device:
                device.close()
                device = None
            if command == 'start':
                device = Device(name or '设备')
                device.start()
                answer({'webdriver': f'http://127.0.0.1:{device.wd.port}',
                        'session': device.wd.session, 'pid': device.pid()})
            elif command == 'close':
                answer({})
            else:
                raise SystemExit(f'device.py: unknown command {command!r}')
    finally:
        if device:
            device.close()


if __name__ == '__main__':
    main()
