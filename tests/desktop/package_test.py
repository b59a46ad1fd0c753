"""The Debian package (TAVO_DEB): what it declares, what it holds, and that it installs into a clean
root from which both programs start."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'shared'))
import ports  # noqa: E402

DEB = os.environ.get('TAVO_DEB', '')
VERSION = os.environ.get('TAVO_VERSION', '')


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


@unittest.skipUnless(DEB, 'TAVO_DEB is not set')
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = {line.split()[-1].lstrip('.') for line in
                     run('dpkg-deb', '-c', DEB).stdout.splitlines()}

    def field(self, name):
        return run('dpkg-deb', '-f', DEB, name).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field('Package'), 'tavo')
        if VERSION:
            self.assertEqual(self.field('Version'), VERSION)
        self.assertEqual(self.field('Architecture'), run('dpkg', '--print-architecture').stdout.strip())
        depends = {re.split(r'[ (]', d.strip())[0] for d in self.field('Depends').split(',')}
        for library in ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsecret-1-0', 'libdbusmenu-glib4',
                        'libbrotli1', 'libsqlite3-0', 'libpq5', 'libcurl4', 'libc6']:
            with self.subTest(depends=library):
                self.assertIn(library, depends)
        self.assertIn('gnome-keyring', self.field('Recommends'))

    def test_contents(self):
        expected = ['/usr/bin/tavo', '/usr/bin/tavo-sync',
                    '/usr/share/applications/com.tavo.app.desktop',
                    '/usr/lib/systemd/system/tavo-sync.service',
                    '/usr/share/icons/hicolor/scalable/apps/com.tavo.app.svg',
                    '/usr/share/doc/tavo/README.md']
        expected += [f'/usr/share/icons/hicolor/{s}x{s}/apps/com.tavo.app.png'
                     for s in (16, 24, 32, 48, 64, 256)]
        for path in expected:
            with self.subTest(path=path):
                self.assertIn(path, self.files)
        # Everything under /usr: no configuration of ours, and the unit is not enabled.
        self.assertEqual([f for f in self.files if f not in ('/', '') and not f.startswith('/usr')],
                         [])
        control = run('dpkg-deb', '-I', DEB).stdout
        for script in ('postinst', 'preinst', 'prerm', 'postrm'):
            self.assertNotIn(f' {script} ', control)

    def test_installs_into_a_clean_root_and_starts(self):
        root = tempfile.mkdtemp(prefix='tavo-root-')
        self.addCleanup(shutil.rmtree, root, True)
        if os.geteuid() == 0:
            os.makedirs(os.path.join(root, 'var/lib/dpkg/updates'))
            os.makedirs(os.path.join(root, 'var/lib/dpkg/info'))
            open(os.path.join(root, 'var/lib/dpkg/status'), 'w').close()
            # The libraries come from this machine; the empty root knows none of them.
            done = run('dpkg', f'--root={root}', '--force-depends', '-i', DEB)
            self.assertEqual(done.returncode, 0, done.stderr)
            listed = run('dpkg', f'--root={root}', '-L', 'tavo').stdout.split()
            self.assertIn('/usr/bin/tavo', listed)
        else:
            self.assertEqual(run('dpkg-deb', '-x', DEB, root).returncode, 0)
        usr_bin = os.path.join(root, 'usr', 'bin')

        version = run(os.path.join(usr_bin, 'tavo'), '--version')
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout.strip(), r'^Tavo \d+\.\d+\.\d+$')

        # The installed service answers on a port of its own choosing (or of TAVO_TEST_PORTS).
        service = subprocess.Popen(
            [os.path.join(usr_bin, 'tavo-sync'), '--listen', ports.listen_address(),
             '--dev-codes', '--db', 'sqlite:' + os.path.join(root, 'sync.db')],
            stderr=subprocess.PIPE, text=True)
        try:
            line = service.stderr.readline()
            port = re.search(r'listening on 127\.0\.0\.1:(\d+)', line)
            self.assertIsNotNone(port, line)
            health = run('curl', '-fsS', f'http://127.0.0.1:{port.group(1)}/api/health')
            self.assertIn('"ok":true', health.stdout.replace(' ', ''))
        finally:
            service.terminate()
            self.assertEqual(service.wait(timeout=15), 0)

        # The unit and the desktop entry as the system's own tools read them (the unit pointed
        # at the installed program, since this machine has none in /usr/bin).
        unit = os.path.join(root, 'tavo-sync.service')
        with open(os.path.join(root, 'usr/lib/systemd/system/tavo-sync.service')) as f:
            text = f.read()
        self.assertIn('\nExecStart=/usr/bin/tavo-sync', text)
        self.assertNotIn('--dev-codes', text)
        with open(unit, 'w') as f:
            f.write(text.replace('ExecStart=/usr/bin/', f'ExecStart={usr_bin}/'))
        if shutil.which('systemd-analyze'):
            verify = run('systemd-analyze', 'verify', '--man=no', unit)
            self.assertEqual((verify.returncode, verify.stderr.strip()), (0, ''))
        entry = run('desktop-file-validate',
                    os.path.join(root, 'usr/share/applications/com.tavo.app.desktop'))
        self.assertEqual(entry.returncode, 0, entry.stdout)
        self.assertNotIn('error:', entry.stdout)


if __name__ == '__main__':
    unittest.main()
