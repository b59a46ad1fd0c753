"""The main window, the single-instance rule and the ways the process ends."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from harness import (ShellTestCase, StartupMessages, TAVO, close_window, geometry, is_active,
                     main_window, minimise, pixel, run, user_time, wait_restored, wait_until,
                     window_ids, xprop)

PAGE_BACKGROUND = 'FFFCF7'  # the page's body colour (bg-cream-50)
DARK_BACKGROUND = '1C1A17'  # the same in the dark palette (ui/palette.ts)
PORTAL = os.path.join(os.path.dirname(__file__), 'fake_portal.py')


class MainWindowTest(ShellTestCase):
    def test_title_size_minimum_and_icon(self):
        tavo = self.start()
        window = main_window(pid=tavo.process.pid)
        self.assertEqual(geometry(window), (1120, 780))
        hints = xprop(window, 'WM_NORMAL_HINTS')
        self.assertIn('minimum size: 400 by 560', hints)
        icons = xprop(window, '_NET_WM_ICON')
        for size in (16, 24, 32, 48, 64):  # xprop cuts the output before the 256 px image
            self.assertIn(f'Icon ({size} x {size})', icons)
        # The window cannot be made smaller than its minimum.
        run('xdotool', 'windowsize', '--sync', str(window), '200', '200', check=False)
        time.sleep(0.3)
        w, h = geometry(window)
        self.assertGreaterEqual(w, 400)
        self.assertGreaterEqual(h, 560)

    def test_version(self):
        # The version is written once, in package.json.
        with open(os.path.join(os.path.dirname(__file__), '..', '..', '..', 'package.json'), encoding='utf-8') as f:
            version = json.load(f)['version']
        self.assertEqual(run(TAVO, '--version').strip(), f'Tavo {version}')

    def test_closing_the_window_ends_with_status_0(self):
        tavo = self.start()
        window = main_window(pid=tavo.process.pid)
        close_window(window)
        self.assertEqual(tavo.wait(timeout=15), 0)


    def test_the_page_colour_from_the_first_frame(self):
        tavo = self.start()
        window = main_window(pid=tavo.process.pid, timeout=30)
        # Right margin of the page's main column: the page's own background once it has painted.
        x, y = 1112, 400
        early = []
        deadline = time.monotonic() + 10
        while len(early) < 3 and time.monotonic() < deadline:
            colour = pixel(window, x, y)
            if colour != '000000':  # not drawn at all yet
                early.append(colour)
        self.assertTrue(early, 'nothing was drawn within 10 s of the window appearing')
        self.assertEqual(set(early), {PAGE_BACKGROUND}, early)
        time.sleep(3)  # the page has painted by now: the same colour, so the two agree
        self.assertEqual(pixel(window, x, y), PAGE_BACKGROUND)

    def portal(self, scheme):
        portal = subprocess.Popen([sys.executable, PORTAL, str(scheme)], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(lambda: (portal.terminate(), portal.wait(), portal.stdout.close()))
        self.assertEqual(portal.stdout.readline().strip(), 'ready')
        return portal

    def first_colours(self, window, x=1112, y=400):
        early = []
        deadline = time.monotonic() + 10
        while len(early) < 3 and time.monotonic() < deadline:
            colour = pixel(window, x, y)
            if colour != '000000':
                early.append(colour)
        self.assertTrue(early, 'nothing was drawn within 10 s of the window appearing')
        return set(early)

    def test_a_desktop_that_prefers_dark_gets_the_dark_page_from_the_first_frame(self):
        portal = self.portal(1)
        tavo = self.start()
        window = main_window(pid=tavo.process.pid, timeout=30)
        self.assertEqual(self.first_colours(window), {DARK_BACKGROUND})
        # The page itself is dark too (WebKitGTK's prefers-color-scheme follows GTK's setting).
        wait_until(lambda: pixel(window, 1112, 400) == DARK_BACKGROUND and
                   pixel(window, 600, 30) == DARK_BACKGROUND, timeout=15, what='the dark page')
        time.sleep(2)
        self.assertEqual(pixel(window, 1112, 400), DARK_BACKGROUND)
        # The desktop turns light: window and page follow without a restart.
        portal.send_signal(signal.SIGUSR1)
        wait_until(lambda: pixel(window, 1112, 400) == PAGE_BACKGROUND, timeout=15,
                   what='the light page after the desktop turned light')

    def test_a_portal_that_prefers_light_keeps_the_light_page(self):
        self.portal(2)
        tavo = self.start()
        window = main_window(pid=tavo.process.pid, timeout=30)
        self.assertEqual(self.first_colours(window), {PAGE_BACKGROUND})

    def test_termination_signal_is_an_orderly_end(self):
        tavo = self.start()
        main_window(pid=tavo.process.pid)
        tavo.process.terminate()
        self.assertEqual(tavo.wait(timeout=15), 0)


class SingleInstanceTest(ShellTestCase):
    def second_start(self, *args):
        started = time.monotonic()
        second = self.start(*args)
        status = second.wait(timeout=5)
        return status, time.monotonic() - started, second

    def test_second_start_hands_over_and_focuses_the_first(self):
        first = self.start()
        window = main_window(pid=first.process.pid)
        # Another window in front, so focusing is observable.
        other = subprocess_xmessage()
        self.addCleanup(other.kill)
        wait_until(lambda: not is_active(window), what='another window in front')
        status, seconds, second = self.second_start('/some/file.json', '--flag')
        self.assertEqual(status, 0)
        self.assertLess(seconds, 5.0)  # promptly, with room for a loaded test machine
        self.assertEqual(window_ids(visible_only=False, pid=second.process.pid), [])
        wait_until(lambda: is_active(window), what='the first window focused')
        self.assertEqual(len(window_ids()), 1)
        self.assertIsNone(first.process.poll())

    def test_second_start_restores_a_minimised_window(self):
        first = self.start()
        window = main_window(pid=first.process.pid)
        minimise(window)
        status, _, _ = self.second_start()
        self.assertEqual(status, 0)
        wait_restored(window)
        wait_until(lambda: is_active(window), what='focused')

    def test_a_large_hand_over_reaches_a_minimised_window(self):
        first = self.start()
        window = main_window(pid=first.process.pid)
        minimise(window)
        # 1.2 MB of arguments, each under the system's limit for one argument.
        arguments = [f'/tmp/{i:02d}-' + 'x' * 119_990 for i in range(10)]
        status, _, second = self.second_start(*arguments)
        self.assertEqual(status, 0)
        self.assertEqual(second.stderr(), '')
        wait_restored(window)
        wait_until(lambda: is_active(window), what='focused')
        self.assertNotIn('hand-over', first.stderr())

    def test_second_start_completes_the_launchers_start_up_notification(self):
        messages = StartupMessages()
        self.addCleanup(messages.close)
        first = self.start()
        window = main_window(pid=first.process.pid)
        other = subprocess_xmessage()
        self.addCleanup(other.kill)
        wait_until(lambda: not is_active(window), what='another window in front')
        launched = messages.server_time()
        startup_id = f'tavo-test-{first.process.pid}_TIME{launched}'
        second = self.start(env={'DESKTOP_STARTUP_ID': startup_id})
        self.assertEqual(second.wait(timeout=5), 0)
        # Sent before the second process ended, so it is there to be read now.
        self.assertIn(startup_id, messages.removed())
        wait_until(lambda: is_active(window), what='the first window focused')
        self.assertEqual(user_time(window), launched)

    def test_second_start_without_a_running_hand_over_socket_ends_quietly(self):
        # A lock held by someone else but no socket: the start waits about a second, then ends 0.
        import fcntl
        import os
        folder = os.path.join(self.home.runtime, 'com.tavo.app')
        os.mkdir(folder, 0o700)
        lock = open(os.path.join(folder, 'instance.lock'), 'w')
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        status, seconds, second = self.second_start()
        self.assertEqual(status, 0)
        self.assertGreater(seconds, 0.8)
        self.assertLess(seconds, 3.0)
        self.assertIn('did not answer within 1000 ms', second.stderr())

    def test_malformed_hand_overs_are_ignored_and_the_older_form_accepted(self):
        import os
        import socket
        import struct
        first = self.start()
        window = main_window(pid=first.process.pid)
        other = subprocess_xmessage()
        self.addCleanup(other.kill)
        wait_until(lambda: not is_active(window), what='another window in front')
        path = os.path.join(self.home.runtime, 'com.tavo.app', 'instance.sock')
        self.assertEqual(os.stat(path).st_mode & 0o077, 0)

        def send(frame, expect_ack):
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(15)
                s.connect(path)
                s.sendall(frame)
                s.shutdown(socket.SHUT_WR)
                try:
                    ack = s.recv(1)
                except ConnectionResetError:  # closed with our bytes unread
                    ack = b''
                self.assertEqual(ack == b'\x01', expect_ack, frame[:16])

        for frame in [struct.pack('<II', 9, 3) + b'abc',          # unknown tag
                      struct.pack('<II', 1544, 1 << 20) + b'x',    # activation data too large
                      b'\x07\x06']:                               # header cut short
            send(frame, expect_ack=False)
        self.assertIsNone(first.process.poll())
        self.assertFalse(is_active(window))
        payload = b'/tmp|/usr/bin/tavo|--x'
        send(struct.pack('<II', 1542, len(payload)) + payload, expect_ack=True)
        wait_until(lambda: is_active(window), what='focused by the older hand-over form')

    def test_a_hand_over_that_cannot_be_taken_still_shows_the_window(self):
        import os
        import socket
        import struct
        first = self.start()
        window = main_window(pid=first.process.pid)
        minimise(window)
        path = os.path.join(self.home.runtime, 'com.tavo.app', 'instance.sock')
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(15)
            s.connect(path)
            s.sendall(struct.pack('<II', 1543, 1 << 30))  # over any limit: not read at all
            self.assertEqual(s.recv(1), b'\x02')  # shown, arguments not taken
        wait_restored(window)
        wait_until(lambda: is_active(window), what='focused')
        self.assertIn('showing the window without its arguments', first.stderr())
        # A hand-over cut short (the second start died while sending) shows it too.
        minimise(window)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
            s.sendall(struct.pack('<II', 1543, 50) + b'short')
        wait_restored(window, 'restored after a cut-short hand-over')
        self.assertIsNone(first.process.poll())

    def test_unsafe_runtime_folder_is_refused(self):
        import os
        folder = os.path.join(self.home.runtime, 'com.tavo.app')
        os.mkdir(folder, 0o755)
        tavo = self.start()
        self.assertEqual(tavo.wait(timeout=10), 101)
        self.assertIn('mode 0700', tavo.stderr())
        self.assertEqual(window_ids(visible_only=False, pid=tavo.process.pid), [])


def subprocess_xmessage():
    import subprocess
    return subprocess.Popen(['xmessage', '-geometry', '800x600+0+0', 'in front'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == '__main__':
    unittest.main()
