#!/usr/bin/python3
"""A desktop portal for the tests, on a headless GNOME desktop: it owns
org.freedesktop.portal.Desktop on the session bus and answers ScreenCast
(CreateSession, SelectSources, Start, OpenPipeWireRemote) and, with
--remote-desktop VERSION, RemoteDesktop (CreateSession, SelectDevices, Start and
the Notify* calls) as xdg-desktop-portal does, with no person to ask. It keeps
the frontend's rules that callers trip over: a remote desktop session's
screencast selection may not persist, a remote desktop of version 1 keeps no
grant, input needs a started session, a granted device and (for absolute motion)
the session's own stream.

Its streams and input are real: Start records the monitor through Mutter's
ScreenCast interface (for a remote desktop, on a Mutter remote-desktop session
paired with it) and hands out that PipeWire node; the Notify* calls are passed
on to that Mutter session; the remote is a fresh connection to the session's
PipeWire daemon.

Lines it prints: "ready" once it owns the name; "create screencast|remote-desktop"
for each CreateSession; "select-devices types=<n> persist_mode=<n or -> restore_token=<token or ->"
for each SelectDevices; "select restore_token=<token or ->" for each
SelectSources; "start node=<id> restore_token=<token or -> devices=<n>" for each
Start; "notify <method> <arguments>" for each input call it passed on;
"closed <n>" after the "close" command. A Start that persists grants a new token
("grant-<n>").

Commands, one per line on stdin: "close" ends every session from the portal's
side (its Closed signal); "ping" answers "pong".
"""
import argparse
import os
import socket
import sys

from gi.repository import Gio, GLib

SCREEN_CAST_XML = """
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
"""
REMOTE_DESKTOP_XML = """
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/><signal name="Closed"/></interface></node>
"""
PATH = "/org/freedesktop/portal/desktop"
MUTTER_SC = "org.gnome.Mutter.ScreenCast"
MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"
KEYBOARD, POINTER = 1, 2
# What each Notify call needs granted, and how Mutter's session takes it.
NOTIFY = {
    "NotifyKeyboardKeycode": (KEYBOARD, "NotifyKeyboardKeycode", lambda a: GLib.Variant("(ub)", (a[0], a[1] != 0))),
    "NotifyPointerButton": (POINTER, "NotifyPointerButton", lambda a: GLib.Variant("(ib)", (a[0], a[1] != 0))),
    "NotifyPointerAxisDiscrete": (POINTER, "NotifyPointerAxisDiscrete", lambda a: GLib.Variant("(ui)", (a[0], a[1]))),
}


def say(*words):
    print(*words, flush=True)


def opt(opts, key):
    return opts[key] if key in opts else "-"


class Portal:
    def __init__(self, bus, remote_desktop):
        self.bus = bus
        self.remote_desktop = remote_desktop  # RemoteDesktop's version, 0: none
        self.grants = 0
        self.sessions = {}  # handle -> its state
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def sender_path(self, sender):
        return sender[1:].replace(".", "_")

    def request_path(self, sender, opts):
        return "%s/request/%s/%s" % (PATH, self.sender_path(sender), opts["handle_token"])

    def respond(self, sender, opts, results):
        self.bus.emit_signal(sender, self.request_path(sender, opts), "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (0, results)))

    def mutter(self, name, path, iface, method, args, reply=None):
        return self.bus.call_sync(name, path, iface, method, args,
                                  GLib.VariantType(reply) if reply else None, 0, -1, None)

    def accept(self, invocation, sender, opts):
        invocation.return_value(GLib.Variant("(o)", (self.request_path(sender, opts),)))

    def method(self, conn, sender, path, iface, name, params, invocation):
        remote = iface == "org.freedesktop.portal.RemoteDesktop"
        if name == "CreateSession":
            opts = params.unpack()[0]
            handle = "%s/session/%s/%s" % (PATH, self.sender_path(sender), opts["session_handle_token"])
            session = {"remote": remote, "sender": sender, "devices": 0, "persist": 0, "restore": "-",
                       "started": False, "mutter": None, "streams": {}}
            session["id"] = conn.register_object(
                handle, self.session_info,
                lambda *a, h=handle: (self.end(h, signal=False), a[-1].return_value(None)), None, None)
            self.sessions[handle] = session
            say("create", "remote-desktop" if remote else "screencast")
            self.accept(invocation, sender, opts)
            self.respond(sender, opts, {"session_handle": GLib.Variant("s", handle)})
        elif name == "SelectDevices":
            handle, opts = params.unpack()
            session = self.sessions[handle]
            say("select-devices types=%s persist_mode=%s restore_token=%s" %
                (opt(opts, "types"), opt(opts, "persist_mode"), opt(opts, "restore_token")))
            session["devices"] = opts.get("types", KEYBOARD | POINTER)
            if self.remote_desktop >= 2:
                session["persist"] = opts.get("persist_mode", 0)
                session["restore"] = opts.get("restore_token", "-")
            self.accept(invocation, sender, opts)
            self.respond(sender, opts, {})
        elif name == "SelectSources":
            handle, opts = params.unpack()
            session = self.sessions[handle]
            if session["remote"] and opts.get("persist_mode", 0) != 0:
                invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument",
                                             "Remote desktop sessions cannot persist")
                return
            say("select restore_token=%s" % opt(opts, "restore_token"))
            if not session["remote"]:
                session["persist"] = opts.get("persist_mode", 0)
            self.accept(invocation, sender, opts)
            self.respond(sender, opts, {})
        elif name == "Start":
            handle, _parent, opts = params.unpack()
            self.accept(invocation, sender, opts)
            self.start(handle, sender, opts)
        elif name == "OpenPipeWireRemote":
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            fds = Gio.UnixFDList.new()
            index = fds.append(sock.fileno())
            sock.close()
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)
        else:
            self.notify(name, params.unpack(), invocation)

    def start(self, handle, sender, opts):
        session = self.sessions[handle]
        options = {}
        if session["remote"]:
            rd = self.mutter(MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop", MUTTER_RD, "CreateSession", None,
                             "(o)").unpack()[0]
            session["mutter"] = rd
            rd_id = self.bus.call_sync(MUTTER_RD, rd, "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", (MUTTER_RD + ".Session", "SessionId")),
                                       GLib.VariantType("(v)"), 0, -1, None).unpack()[0]
            options["remote-desktop-session-id"] = GLib.Variant("s", rd_id)
        sc = self.mutter(MUTTER_SC, "/org/gnome/Mutter/ScreenCast", MUTTER_SC, "CreateSession",
                         GLib.Variant("(a{sv})", (options,)), "(o)").unpack()[0]
        if not session["remote"]:
            session["mutter"] = sc
        stream = self.mutter(MUTTER_SC, sc, MUTTER_SC + ".Session", "RecordMonitor",
                             GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 2)})), "(o)").unpack()[0]

        def added(_c, _s, _p, _i, _n, args):
            self.bus.signal_unsubscribe(sub[0])
            node = args.unpack()[0]
            session["streams"][node] = stream
            session["started"] = True
            if session["remote"]:
                # Mutter drops what arrives while it adds a new session's
                # virtual devices to its seat: made now, as a portal backend
                # on Mutter does before the user's first input.
                rd = session["mutter"]
                for pressed in (True, False):
                    self.mutter(MUTTER_RD, rd, MUTTER_RD + ".Session", "NotifyKeyboardKeycode",
                                GLib.Variant("(ub)", (42, pressed)))
                for dx in (1.0, -1.0):
                    self.mutter(MUTTER_RD, rd, MUTTER_RD + ".Session", "NotifyPointerMotionRelative",
                                GLib.Variant("(dd)", (dx, 0.0)))
                GLib.timeout_add(300, lambda: self.started(handle, sender, opts, node) and False)
            else:
                self.started(handle, sender, opts, node)

        sub = [self.bus.signal_subscribe(MUTTER_SC, MUTTER_SC + ".Stream", "PipeWireStreamAdded", stream, None, 0,
                                         added)]
        if session["remote"]:
            self.mutter(MUTTER_RD, session["mutter"], MUTTER_RD + ".Session", "Start", None)
        else:
            self.mutter(MUTTER_SC, sc, MUTTER_SC + ".Session", "Start", None)

    def started(self, handle, sender, opts, node):
        session = self.sessions[handle]
        results = {"streams": GLib.Variant("a(ua{sv})", [(node, {
            "position": GLib.Variant("(ii)", (0, 0)),
            "size": GLib.Variant("(ii)", (int(os.environ.get("FAKE_PORTAL_WIDTH", "1280")),
                                          int(os.environ.get("FAKE_PORTAL_HEIGHT", "720"))))})])}
        token = "-"
        if session["persist"] != 0:
            self.grants += 1
            token = "grant-%d" % self.grants
            results["restore_token"] = GLib.Variant("s", token)
        if session["remote"]:
            results["devices"] = GLib.Variant("u", session["devices"])
        say("start node=%d restore_token=%s devices=%d" % (node, token, session["devices"]))
        self.respond(sender, opts, results)

    def notify(self, name, args, invocation):
        handle, _opts, rest = args[0], args[1], list(args[2:])
        session = self.sessions.get(handle)
        if session is None or not session["remote"] or not session["started"]:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "Session is not a started remote desktop")
            return
        rd = session["mutter"]
        if name == "NotifyPointerMotionAbsolute":
            node, x, y = rest
            if not session["devices"] & POINTER or node not in session["streams"]:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "No pointer or unknown stream")
                return
            self.mutter(MUTTER_RD, rd, MUTTER_RD + ".Session", "NotifyPointerMotionAbsolute",
                        GLib.Variant("(sdd)", (session["streams"][node], x, y)))
            say("notify %s stream=%d x=%g y=%g" % (name, node, x, y))
        else:
            device, method, convert = NOTIFY[name]
            if not session["devices"] & device:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "Device not granted")
                return
            self.mutter(MUTTER_RD, rd, MUTTER_RD + ".Session", method, convert(rest))
            say("notify %s %s" % (name, " ".join(str(a) for a in rest)))
        invocation.return_value(None)

    def end(self, handle, signal):
        session = self.sessions.pop(handle, None)
        if session is None:
            return
        if session["mutter"]:
            iface = (MUTTER_RD if session["remote"] else MUTTER_SC) + ".Session"
            try:
                self.mutter(MUTTER_RD if session["remote"] else MUTTER_SC, session["mutter"], iface, "Stop", None)
            except GLib.Error:
                pass
        if signal:
            self.bus.emit_signal(session["sender"], handle, "org.freedesktop.portal.Session", "Closed", None)
        self.bus.unregister_object(session["id"])

    def command(self, line):
        if line == "close":
            handles = list(self.sessions)
            for handle in handles:
                self.end(handle, signal=True)
            say("closed %d" % len(handles))
        elif line == "ping":
            say("pong")

    def prop(self, conn, sender, path, iface, name):
        if iface == "org.freedesktop.portal.RemoteDesktop":
            return GLib.Variant("u", {"AvailableDeviceTypes": 3, "version": self.remote_desktop}[name])
        return GLib.Variant("u", {"AvailableSourceTypes": 1, "AvailableCursorModes": 7, "version": 4}[name])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--remote-desktop", type=int, default=0, metavar="VERSION")
    args = parser.parse_args()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    portal = Portal(bus, args.remote_desktop)
    xml = "<node>" + SCREEN_CAST_XML + (REMOTE_DESKTOP_XML if args.remote_desktop else "") + "</node>"
    for info in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
        bus.register_object(PATH, info, portal.method, portal.prop, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", 0, lambda *a: say("ready"),
                                   lambda *a: loop.quit())

    def stdin(channel, condition):
        if condition & GLib.IOCondition.IN:
            line = channel.readline()
            if line:
                portal.command(line.strip())
                return True
        loop.quit()
        return False

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, stdin)
    loop.run()


if __name__ == "__main__":
    main()
