#!/usr/bin/python3
"""A desktop portal's ScreenCast for the tests, on a headless GNOME desktop: it owns
org.freedesktop.portal.Desktop on the session bus and answers CreateSession,
SelectSources, Start and OpenPipeWireRemote as xdg-desktop-portal does, with no
person to ask. Its stream is a real one: Start records the monitor through
Mutter's ScreenCast interface and hands out that PipeWire node; the remote is
a fresh connection to the session's PipeWire daemon.

Lines it prints: "ready" once it owns the name; "select restore_token=<token or
->" for each SelectSources; "start node=<id> restore_token=<token>" for each
Start. Each Start grants a new token ("grant-<n>").
"""
import os
import socket
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/><signal name="Closed"/></interface></node>
"""
PATH = "/org/freedesktop/portal/desktop"


def say(*words):
    print(*words, flush=True)


class Portal:
    def __init__(self, bus):
        self.bus = bus
        self.grants = 0
        self.mutter = {}  # session handle -> Mutter ScreenCast session path
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def sender_path(self, sender):
        return sender[1:].replace(".", "_")

    def respond(self, sender, token, results):
        path = "%s/request/%s/%s" % (PATH, self.sender_path(sender), token)
        self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (0, results)))
        return path

    def call_mutter(self, path, iface, method, args, reply):
        return self.bus.call_sync("org.gnome.Mutter.ScreenCast", path, iface, method, args,
                                  GLib.VariantType(reply) if reply else None, 0, -1, None)

    def method(self, conn, sender, path, iface, name, params, invocation):
        if name == "CreateSession":
            opts = params.unpack()[0]
            handle = "%s/session/%s/%s" % (PATH, self.sender_path(sender), opts["session_handle_token"])
            conn.register_object(handle, self.session_info,
                                 lambda *a: a[-1].return_value(None), None, None)
            invocation.return_value(GLib.Variant("(o)", (self.request_path(sender, opts),)))
            self.respond(sender, opts["handle_token"], {"session_handle": GLib.Variant("s", handle)})
        elif name == "SelectSources":
            handle, opts = params.unpack()
            say("select restore_token=%s" % opts.get("restore_token", "-"))
            invocation.return_value(GLib.Variant("(o)", (self.request_path(sender, opts),)))
            self.respond(sender, opts["handle_token"], {})
        elif name == "Start":
            handle, _parent, opts = params.unpack()
            invocation.return_value(GLib.Variant("(o)", (self.request_path(sender, opts),)))
            session = self.call_mutter("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                                       "CreateSession", GLib.Variant("(a{sv})", ({},)), "(o)").unpack()[0]
            stream = self.call_mutter(session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                      GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 2)})),
                                      "(o)").unpack()[0]
            self.mutter[handle] = session

            def added(_c, _s, _p, _i, _n, args):
                node = args.unpack()[0]
                self.grants += 1
                token = "grant-%d" % self.grants
                say("start node=%d restore_token=%s" % (node, token))
                self.respond(sender, opts["handle_token"], {
                    "streams": GLib.Variant("a(ua{sv})", [(node, {
                        "position": GLib.Variant("(ii)", (0, 0)),
                        "size": GLib.Variant("(ii)", (int(os.environ.get("FAKE_PORTAL_WIDTH", "1280")),
                                                      int(os.environ.get("FAKE_PORTAL_HEIGHT", "720"))))})]),
                    "restore_token": GLib.Variant("s", token)})
                self.bus.signal_unsubscribe(sub[0])

            sub = [self.bus.signal_subscribe("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream",
                                             "PipeWireStreamAdded", stream, None, 0, added)]
            self.call_mutter(session, "org.gnome.Mutter.ScreenCast.Session", "Start", None, None)
        elif name == "OpenPipeWireRemote":
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            fds = Gio.UnixFDList.new()
            index = fds.append(sock.fileno())
            sock.close()
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)

    def request_path(self, sender, opts):
        return "%s/request/%s/%s" % (PATH, self.sender_path(sender), opts["handle_token"])

    def prop(self, conn, sender, path, iface, name):
        return GLib.Variant("u", {"AvailableSourceTypes": 1, "AvailableCursorModes": 7, "version": 4}[name])


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    portal = Portal(bus)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, portal.method, portal.prop, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", 0, lambda *a: say("ready"),
                                   lambda *a: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.HUP,
                      lambda *a: loop.quit() or False)
    loop.run()


if __name__ == "__main__":
    main()
