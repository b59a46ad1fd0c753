"""tavo.exe as shipped: its resources read back from the PE file (version block, icon sizes,
manifest, subsystem, what it links), and what a user without the WebView2 runtime sees: one
message box, a line on stderr and status 101, with no main window."""

import json
import os
import subprocess
import struct
import time

import pefile  # python3-pefile

from harness import (TAVO_EXE, TITLE, WINE, WineTest, wait_for, wine_env, x, x_activate,
                     x_windows)

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..")


def version():
    with open(os.path.join(ROOT, "package.json"), encoding="utf-8") as package:
        return json.load(package)["version"]


class Resources(WineTest):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(TAVO_EXE)

    def test_version_block(self):
        strings = {}
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings["ProductName"], "Tavo")
        self.assertEqual(strings["FileDescription"], "Tavo")
        self.assertEqual(strings["CompanyName"], "tavo")
        self.assertEqual(strings["FileVersion"], version())
        self.assertEqual(strings["ProductVersion"], version())
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = [int(n) for n in version().split(".")]
        self.assertEqual((fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                          fixed.FileVersionLS >> 16), tuple(numbers))

    def resources(self, kind):
        for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id == kind:
                for item in entry.directory.entries:
                    for language in item.directory.entries:
                        data = language.data.struct
                        yield item.id, self.pe.get_data(data.OffsetToData, data.Size)

    def test_icon_sizes_and_colour(self):
        groups = list(self.resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"]))
        self.assertEqual([g[0] for g in groups], [1])
        group = groups[0][1]
        count = struct.unpack_from("<H", group, 4)[0]
        sizes = []
        for i in range(count):
            width, height, _, _, _, bits, _, _ = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            sizes.append(width or 256)
            self.assertEqual(width, height)
            self.assertEqual(bits, 32)
        self.assertEqual(sorted(sizes), [16, 24, 32, 48, 64, 256])
        # The 256 px image is stored as PNG, the others as 32-bit bitmaps.
        icons = dict(self.resources(pefile.RESOURCE_TYPE["RT_ICON"]))
        self.assertEqual(sum(1 for data in icons.values() if data[:8] == b"\x89PNG\r\n\x1a\n"), 1)

    def test_manifest(self):
        manifests = list(self.resources(pefile.RESOURCE_TYPE["RT_MANIFEST"]))
        self.assertEqual([m[0] for m in manifests], [1])
        text = manifests[0][1].decode("utf-8")
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', text)
        self.assertIn("PerMonitorV2", text)
        self.assertIn("true/pm", text)
        self.assertIn('level="asInvoker"', text)

    def test_a_64_bit_gui_program_with_no_runtime_dlls_of_the_compiler(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
        imports = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        for dll in ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"):
            self.assertNotIn(dll, imports)
        # The loader is loaded at run time from the program's folder, so that its absence can
        # be told to the user rather than by the system's loader.
        self.assertNotIn("webview2loader.dll", imports)
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(TAVO_EXE),
                                                    "WebView2Loader.dll")))


def run_until_message_box(exe, args=()):
    """Starts `exe`, waits for its message box, reads it, presses Enter; returns (rc, stderr)."""
    process = subprocess.Popen([WINE, exe, *args], env=wine_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        box = wait_for(lambda: (x_windows("Tavo") or [None])[0], timeout=60,
                       what="the message box")
        # No main window was made before the runtime check.
        assert not x_windows(TITLE), "a main window exists"
        x_activate(box)
        subprocess.run(["xdotool", "key", "Return"], timeout=20)  # to the active window
        _, stderr = process.communicate(timeout=30)
        return process.returncode, stderr.decode("utf-8", "replace")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


class MissingRuntime(WineTest):
    """Wine has no WebView2 runtime: the shipped program meets the case every time."""

    def test_a_message_box_the_line_and_status_101(self):
        status, stderr = run_until_message_box(TAVO_EXE)
        self.assertEqual(status, 101)
        self.assertIn("tavo: start-up failed: the Microsoft Edge WebView2 runtime is not installed",
                      stderr)
        self.assertEqual(x_windows("Tavo"), [])

    def test_without_the_loader_beside_it(self):
        import shutil
        import tempfile

        with tempfile.TemporaryDirectory() as folder:
            alone = os.path.join(folder, "tavo.exe")
            shutil.copy(TAVO_EXE, alone)
            status, stderr = run_until_message_box(alone)
        self.assertEqual(status, 101)
        self.assertIn("WebView2Loader.dll is missing beside tavo.exe", stderr)
