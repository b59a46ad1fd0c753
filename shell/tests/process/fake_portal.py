"""A desktop portal with only its appearance setting, on the session bus: `color-scheme` starts
as the first argument (1 dark, 2 light, 0 no preference) and each SIGUSR1 flips dark and light,
announced as SettingChanged. Prints "ready" once its name is owned."""

import signal
import sys

from gi.repository import Gio, GLib

XML = '''<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne">
    <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Read">
    <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <signal name="SettingChanged">
    <arg name="namespace" type="s"/><arg name="key" type="s"/><arg name="value" type="v"/>
  </signal>
  <property name="version" type="u" access="read"/>
</interface></node>'''

PATH = '/org/freedesktop/portal/desktop'
scheme = int(sys.argv[1])
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
loop = GLib.MainLoop()


def call(connection, sender, path, interface, method, params, invocation):
    namespace, key = params.unpack()
    if (namespace, key) != ('org.freedesktop.appearance', 'color-scheme'):
        invocation.return_dbus_error('org.freedesktop.portal.Error.NotFound', 'no such setting')
        return
    value = GLib.Variant('u', scheme)
    if method == 'Read':  # the older form: the value wrapped once more
        value = GLib.Variant('v', value)
    invocation.return_value(GLib.Variant('(v)', (value,)))


def flip():
    global scheme
    scheme = 2 if scheme == 1 else 1
    bus.emit_signal(None, PATH, 'org.freedesktop.portal.Settings', 'SettingChanged',
                    GLib.Variant('(ssv)', ('org.freedesktop.appearance', 'color-scheme',
                                           GLib.Variant('u', scheme))))
    return GLib.SOURCE_CONTINUE


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], call, lambda *a: GLib.Variant('u', 2), None)
Gio.bus_own_name_on_connection(bus, 'org.freedesktop.portal.Desktop', Gio.BusNameOwnerFlags.NONE,
                               lambda *a: print('ready', flush=True), lambda *a: loop.quit())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, flip)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit())
loop.run()
