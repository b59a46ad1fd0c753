"""Helpers for the shell's process tests: a private home, the real program, X11 queries, a tray
host on the session bus and a small WebDriver client. Run inside xvfb-run + dbus-run-session."""

import atexit
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from gi.repository import Gio, GLib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'shared'))
import ports  # noqa: E402
TAVO = os.environ.get('TAVO_BIN', os.path.join(ROOT, 'build', 'bin', 'tavo'))
TAVO_AUTOMATION = os.environ.get('TAVO_AUTOMATION_BIN', '')
TITLE = 'Tavo — Go slow. Go light.'


def wait_until(predicate, timeout=15.0, step=0.05, what='condition'):
    """Polls predicate (spinning the GLib main context, so our D-Bus objects answer)."""
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while True:
        while context.pending():
            context.iteration(False)
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out after {timeout} s waiting for {what}')
        time.sleep(step)


def run(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, check=check, timeout=20).stdout


_session_ready = False


def ensure_session():
    """Once per test session (one X server, one D-Bus session): a window manager, without which
    neither focus nor always-on-top is observable, and an unlocked Secret Service, started before
    anything could activate one that would prompt."""
    global _session_ready
    if _session_ready:
        return
    start_keyring(os.environ)
    for attempt in range(3):
        openbox = subprocess.Popen(['openbox', '--sm-disable'], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: openbox.poll() is None and _has_wm_check(), timeout=15,
                       what='openbox')
            break
        except AssertionError:
            openbox.kill()
            if attempt == 2:
                raise AssertionError(f'openbox did not start (status {openbox.wait()}): '
                                     + openbox.stderr.read())
    atexit.register(lambda: (openbox.terminate(), openbox.wait()))
    _session_ready = True


ensure_window_manager = ensure_session


def _has_wm_check():
    return '_NET_SUPPORTING_WM_CHECK(WINDOW)' in run('xprop', '-root', '_NET_SUPPORTING_WM_CHECK',
                                                      check=False)


class Home:
    """A private HOME with its own XDG folders, removed afterwards."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='tavo-home-')
        self.runtime = os.path.join(self.root, 'run')
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update(HOME=self.root, XDG_RUNTIME_DIR=self.runtime,
                        XDG_DATA_HOME=os.path.join(self.root, 'data'),
                        XDG_CACHE_HOME=os.path.join(self.root, 'cache'),
                        XDG_CONFIG_HOME=os.path.join(self.root, 'config'))
        self.env.pop('GTK_USE_PORTAL', None)
        self.downloads = os.path.join(self.root, 'Downloads')

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Tavo:
    """One run of the program with its stderr collected."""

    def __init__(self, home, *args, binary=None, env=None):
        self.home = home
        self.stderr_path = os.path.join(home.root, f'stderr-{time.monotonic_ns()}.txt')
        self._stderr = open(self.stderr_path, 'w')
        self.process = subprocess.Popen([binary or TAVO, *args], env=dict(home.env, **(env or {})),
                                        cwd=home.root,
                                        stdout=subprocess.DEVNULL, stderr=self._stderr)

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def wait(self, timeout=10):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f'the program did not end within {timeout} s; {self.state()}') from None

    def state(self):
        """What a program that did not end was doing: its windows (shown or not), its stderr and
        where its main thread stood."""
        pid = self.process.pid
        windows = {w: 'shown' for w in window_ids(True, pid)}
        for w in window_ids(False, pid):
            windows.setdefault(w, 'not shown')
        try:
            stacks = subprocess.run(['gdb', '-batch', '-p', str(pid), '-ex', 'thread 1', '-ex',
                                     'bt 30'], capture_output=True, text=True, timeout=60).stdout
            stacks = '\n'.join(line[:160] for line in stacks.splitlines() if line.startswith('#'))
        except (OSError, subprocess.TimeoutExpired) as e:
            stacks = f'(no stacks: {e})'
        return f'main windows {windows or "none"}; stderr:\n{self.stderr()}\nmain thread:\n{stacks}'

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stderr.close()


def window_ids(visible_only=True, pid=None):
    args = ['xdotool', 'search', '--all']
    if visible_only:
        args.append('--onlyvisible')
    if pid is not None:
        args += ['--pid', str(pid)]
    args += ['--name', '^' + TITLE + '$']
    return [int(w) for w in run(*args, check=False).split()]


def main_window(timeout=20, visible_only=True, pid=None):
    ids = wait_until(lambda: window_ids(visible_only, pid), timeout=timeout, what='the main window')
    return ids[0]


def xprop(window, *atoms):
    return run('xprop', '-id', str(window), *atoms, check=False)


def net_wm_state(window):
    return xprop(window, '_NET_WM_STATE')


def minimise(window):
    run('xdotool', 'windowminimize', '--sync', str(window))
    wait_until(lambda: '_NET_WM_STATE_HIDDEN' in xprop(window, '_NET_WM_STATE'), what='minimised')


def wait_restored(window, what='restored'):
    wait_until(lambda: '_NET_WM_STATE_HIDDEN' not in xprop(window, '_NET_WM_STATE'), what=what)


def is_active(window):
    return run('xdotool', 'getactivewindow', check=False).strip() == str(window)


def geometry(window):
    out = run('xdotool', 'getwindowgeometry', str(window))
    size = out.split('Geometry:')[1].split()[0]
    w, h = size.split('x')
    return int(w), int(h)


def close_window(window):
    """A close request through the window manager, as the title-bar button sends it. Alt+F4 goes
    to the active window, so it is sent only once ours is active (slow on a loaded machine). On a
    loaded machine the key can reach the window manager after the focus moved on, so it is sent
    again while the window is still shown; a program that took the request and then fails to end
    is still caught by the caller's wait."""
    for _ in range(3):
        run('xdotool', 'windowactivate', '--sync', str(window), check=False)
        try:
            wait_until(lambda: is_active(window), timeout=5, what='the window active')
        except AssertionError:
            continue
        run('xdotool', 'key', '--clearmodifiers', 'alt+F4')
        try:
            # Gone, not merely unmapped: a window hidden meanwhile has not been closed.
            wait_until(lambda: window not in window_ids(visible_only=False), timeout=5,
                       what='the window gone')
            return
        except AssertionError:
            continue
    if window in window_ids(visible_only=False):
        shown = 'shown' if window in window_ids() else 'hidden'
        raise AssertionError(f'the window was still there ({shown}) after three close requests')


class TrayHost:
    """Plays the desktop's tray: owns org.kde.StatusNotifierWatcher and records registrations."""

    XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>'''

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.items = []  # (sender, service)
        node = Gio.DBusNodeInfo.new_for_xml(self.XML)
        self.object_id = self.bus.register_object(
            '/StatusNotifierWatcher', node.interfaces[0], self._call, self._get, None)
        self.owned = False
        self.owner_id = Gio.bus_own_name_on_connection(
            self.bus, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE,
            lambda *a: setattr(self, 'owned', True), None)
        wait_until(lambda: self.owned, what='the watcher name')

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == 'RegisterStatusNotifierItem':
            self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, prop):
        if prop == 'RegisteredStatusNotifierItems':
            return GLib.Variant('as', [s for _, s in self.items])
        if prop == 'IsStatusNotifierHostRegistered':
            return GLib.Variant('b', True)
        return GLib.Variant('i', 0)

    def wait_for_item(self, timeout=20):
        return wait_until(lambda: self.items[-1] if self.items else None, timeout=timeout,
                          what='a tray item registration')

    def close(self):
        Gio.bus_unown_name(self.owner_id)
        self.bus.unregister_object(self.object_id)


class TrayItem:
    """Our view of the program's StatusNotifierItem, as a tray host sees it."""

    def __init__(self, bus, service):
        self.bus = bus
        self.service = service
        self.path = '/StatusNotifierItem'

    def call(self, interface, method, params, path=None, reply=None):
        result = self.bus.call_sync(self.service, path or self.path, interface, method, params,
                                    GLib.VariantType(reply) if reply else None,
                                    Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result else None

    def prop(self, name):
        return self.call('org.freedesktop.DBus.Properties', 'Get',
                         GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', name)))[0]

    def activate(self):
        self.call('org.kde.StatusNotifierItem', 'Activate', GLib.Variant('(ii)', (0, 0)))

    def menu_layout(self):
        menu = self.prop('Menu')
        return self.call('com.canonical.dbusmenu', 'GetLayout',
                         GLib.Variant('(iias)', (0, -1, [])), path=menu)

    def menu_items(self):
        """[(id, label)] of the top-level menu."""
        _, (_, _, children) = self.menu_layout()
        return [(child[0], child[1].get('label')) for child in children]

    def click(self, item_id):
        self.call('com.canonical.dbusmenu', 'Event',
                  GLib.Variant('(isvu)', (item_id, 'clicked', GLib.Variant('s', ''), 0)),
                  path=self.prop('Menu'))


class StartupMessages:
    """Listens on the root window for start-up notification messages (_NET_STARTUP_INFO), as a
    launcher does, and reassembles them from their 20-byte pieces."""

    def __init__(self):
        from Xlib import X, display
        self.X = X
        self.display = display.Display()
        self.begin = self.display.intern_atom('_NET_STARTUP_INFO_BEGIN')
        self.more = self.display.intern_atom('_NET_STARTUP_INFO')
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.PropertyChangeMask)
        self.display.sync()
        self.partial = {}
        self.messages = []

    def poll(self):
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type != self.X.ClientMessage or event.client_type not in (self.begin,
                                                                               self.more):
                continue
            _, data = event.data
            window = event.window.id
            if event.client_type == self.begin:
                self.partial[window] = b''
            text = self.partial.get(window, b'') + bytes(data)
            if b'\0' in text:
                self.messages.append(text.split(b'\0')[0].decode())
                self.partial.pop(window, None)
            else:
                self.partial[window] = text
        return self.messages

    def removed(self):
        """The ids of the "remove" messages seen so far (values may be quoted)."""
        ids = []
        for message in self.poll():
            kind, _, fields = message.partition(':')
            if kind == 'remove' and 'ID=' in fields:
                value = fields.split('ID=', 1)[1].strip()
                if value.startswith('"'):
                    value = value[1:].split('"', 1)[0].replace('\\', '')
                else:
                    value = value.split()[0]
                ids.append(value)
        return ids

    def server_time(self):
        """The X server's current time, as a launcher puts it into a start-up id."""
        atom = self.display.intern_atom('_TAVO_TEST_TIME')
        window = self.root.create_window(0, 0, 1, 1, 0, 0,
                                         event_mask=self.X.PropertyChangeMask)
        window.change_property(atom, self.display.intern_atom('STRING'), 8, b'x')
        self.display.sync()
        try:
            while True:
                event = self.display.next_event()
                if event.type == self.X.PropertyNotify and event.window.id == window.id:
                    return event.time
        finally:
            window.destroy()
            self.display.sync()

    def close(self):
        self.display.close()


def user_time(window):
    """_NET_WM_USER_TIME of a window, from its user-time window or from itself."""
    holders = [window]
    out = xprop(window, '_NET_WM_USER_TIME_WINDOW')
    if 'window id #' in out:
        holders.insert(0, int(out.split('window id #')[1].split()[0], 16))
    for holder in holders:
        out = xprop(holder, '_NET_WM_USER_TIME')
        if '=' in out:
            return int(out.split('=')[1])
    return None


def pixel(window, x, y):
    """The colour of one pixel of a window's client area, as '#RRGGBB'."""
    out = run('import', '-window', str(window), '-crop', f'1x1+{x}+{y}', '+repage', '-depth', '8',
              'txt:-')
    line = [line for line in out.splitlines() if not line.startswith('#')][0]
    return line.split('#')[1].split()[0][:6].upper()


def web_processes(pid):
    """The WebKitWebProcess(es) below a program (inside its sandbox too)."""
    found = []
    todo = [pid]
    while todo:
        parent = todo.pop()
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open(f'/proc/{entry}/stat') as f:
                    head, rest = f.read().rsplit(')', 1)
                if int(rest.split()[1]) != parent:
                    continue
            except (OSError, ValueError):
                continue
            todo.append(int(entry))
            if head.split('(', 1)[1].startswith('WebKitWebProces'):
                found.append(int(entry))
    return found


def process_age(pid):
    """Seconds since a process started, or None once it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            started = int(f.read().rsplit(')', 1)[1].split()[19])
        with open('/proc/uptime') as f:
            up = float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return up - started / os.sysconf('SC_CLK_TCK')


def free_port():
    # Within TAVO_TEST_PORTS when that is set (see tests/shared/ports.py).
    return ports.free_port()


class WebDriver:
    """Just enough of the W3C WebDriver protocol to run scripts in the shell's page."""

    def __init__(self, home, binary):
        self.port = free_port()
        self.log = open(os.path.join(home.root, 'webdriver.log'), 'w')
        self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=home.env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._ready, timeout=10, what='WebKitWebDriver')
        caps = {'capabilities': {'alwaysMatch': {
            'webkitgtk:browserOptions': {'binary': binary, 'args': []}}}}
        self.session = self._request('POST', '/session', caps, timeout=60)['sessionId']
        # The session may begin while the program's first page still loads (its module scripts
        # not yet run); every test starts from the loaded page.
        wait_until(lambda: self.execute('return document.readyState') == 'complete',
                   timeout=30, what='the first page loaded')

    def _ready(self):
        try:
            return self._request('GET', '/status', timeout=2)['ready']
        except (OSError, urllib.error.URLError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data,
                                         method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())['value']
        except urllib.error.HTTPError as error:
            raise AssertionError(f'WebDriver {method} {path}: {error.read().decode()}') from None

    def execute(self, script, *args, timeout=30):
        """Runs a function body in the page; a returned Promise is awaited."""
        return self._request('POST', f'/session/{self.session}/execute/sync',
                             {'script': script, 'args': list(args)}, timeout=timeout)

    def browser_pid(self):
        """The program the driver started (its child)."""
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open(f'/proc/{entry}/stat') as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                if int(fields[1]) == self.driver.pid:
                    return int(entry)
            except OSError:
                continue
        return None

    def send_keys(self, css, text):
        """Types into an element; for a file input this picks the file, as the chooser does."""
        element = self._request('POST', f'/session/{self.session}/element',
                                {'using': 'css selector', 'value': css})
        element_id = next(iter(element.values()))
        self._request('POST', f'/session/{self.session}/element/{element_id}/value',
                      {'text': text})

    def navigate(self, url):
        self._request('POST', f'/session/{self.session}/url', {'url': url})

    def url(self):
        return self._request('GET', f'/session/{self.session}/url')

    def quit(self):
        browser = self.browser_pid()
        try:
            self._request('DELETE', f'/session/{self.session}', timeout=10)
        except Exception:  # the browser may already be gone
            pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        if browser:
            try:
                os.kill(browser, 15)
                wait_until(lambda: not os.path.exists(f'/proc/{browser}'), timeout=15,
                           what='the driven program to end')
            except ProcessLookupError:
                pass
        self.log.close()


def other_windows(pid, besides):
    """Visible windows of a process other than the given one (dialogs, icons)."""
    ids = run('xdotool', 'search', '--all', '--onlyvisible', '--pid', str(pid), '--name', '',
              check=False).split()
    return [int(w) for w in ids if int(w) != besides]


def start_keyring(env):
    """A Secret Service on the session bus, unlocked without a prompt."""
    out = subprocess.run(['gnome-keyring-daemon', '--unlock', '--components=secrets'],
                         input='pass', capture_output=True, text=True, env=env, timeout=20)
    for line in out.stdout.splitlines():
        key, _, value = line.partition('=')
        if key:
            env[key] = value


class ShellTestCase(unittest.TestCase):
    """Each test gets its own home; programs it starts are stopped afterwards."""

    @classmethod
    def setUpClass(cls):
        ensure_session()

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def drive(self):
        """The automation build under WebKitWebDriver, showing the test page."""
        if not TAVO_AUTOMATION:
            self.skipTest('TAVO_AUTOMATION_BIN is not set')
        driver = WebDriver(self.home, TAVO_AUTOMATION)
        self.addCleanup(driver.quit)
        return driver

    def start(self, *args, binary=None, env=None):
        tavo = Tavo(self.home, *args, binary=binary, env=env)
        self.addCleanup(tavo.stop)
        return tavo
