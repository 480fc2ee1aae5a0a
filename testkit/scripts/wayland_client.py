#!/usr/bin/python3
"""A Wayland client for the tests: a full-screen GTK window (GDK_BACKEND=wayland)
that draws known pictures and reports the input it gets, one line each on stdout.

Commands, one per line on stdin:
  pattern            four quadrants: red, green (top), blue, white (bottom)
  fill R G B         the whole window in one colour
  animate FPS        a full-width band whose colour changes every frame, FPS a second
  still              stops the animation (the last picture stays)
  quit
Lines it prints:
  ready W H          the window is full screen and drawn
  drawn WHAT         a command's picture was drawn ("pattern", "fill", "frame N")
  key press|release CODE      the key's hardware (X) key code
  button press|release N X Y  the button (1 left, 3 right) and the pointer in window pixels
  motion X Y
  scroll up|down|left|right
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


class Client:
    def __init__(self):
        self.mode = ("pattern",)
        self.frame = 0
        self.timer = None
        self.ready = False
        self.pending = None
        w = Gtk.Window(title="corvane-wayland-client")
        w.set_decorated(False)
        area = Gtk.DrawingArea()
        area.set_can_focus(True)
        area.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK |
                        Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                        Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.SCROLL_MASK)
        area.connect("draw", self.draw)
        w.connect("key-press-event", lambda _w, e: say("key press", e.hardware_keycode) or True)
        w.connect("key-release-event", lambda _w, e: say("key release", e.hardware_keycode) or True)
        area.connect("button-press-event", self.button)
        area.connect("button-release-event", self.button)
        area.connect("motion-notify-event", lambda _a, e: say("motion", round(e.x), round(e.y)) or True)
        area.connect("scroll-event", self.scroll)
        area.connect("size-allocate", lambda *_: area.queue_draw())
        w.add(area)
        w.fullscreen()
        w.show_all()
        area.grab_focus()
        self.window, self.area = w, area
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.command)

    def button(self, _area, e):
        if e.type not in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
            return True
        kind = "press" if e.type == Gdk.EventType.BUTTON_PRESS else "release"
        say("button", kind, e.button, round(e.x), round(e.y))
        return True

    def scroll(self, _area, e):
        names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
                 Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
        if e.direction in names:
            say("scroll", names[e.direction])
        return True

    def draw(self, area, cr):
        w, h = area.get_allocated_width(), area.get_allocated_height()
        kind = self.mode[0]
        if kind == "pattern":
            for (x, y, r, g, b) in ((0, 0, 1, 0, 0), (1, 0, 0, 1, 0), (0, 1, 0, 0, 1), (1, 1, 1, 1, 1)):
                cr.set_source_rgb(r, g, b)
                cr.rectangle(x * w / 2, y * h / 2, w / 2, h / 2)
                cr.fill()
        elif kind == "fill":
            cr.set_source_rgb(*[c / 255 for c in self.mode[1:]])
            cr.paint()
        elif kind == "frame":
            cr.set_source_rgb(0, 0, 0)
            cr.paint()
            n = self.frame
            cr.set_source_rgb((n * 37 % 256) / 255, (n * 91 % 256) / 255, (n * 151 % 256) / 255)
            cr.rectangle(0, (n * 7) % max(h - 64, 1), w, 64)
            cr.fill()
        if not self.ready and self.window.get_window() is not None and \
                self.window.get_window().get_state() & Gdk.WindowState.FULLSCREEN:
            self.ready = True
            say("ready", w, h)
        if self.pending is not None:
            say("drawn", self.pending)
            self.pending = None
        return True

    def tick(self):
        self.frame += 1
        self.mode = ("frame",)
        self.pending = "frame %d" % self.frame
        self.area.queue_draw()
        return True

    def command(self, channel, condition):
        if condition & GLib.IOCondition.HUP and not condition & GLib.IOCondition.IN:
            Gtk.main_quit()
            return False
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            Gtk.main_quit()
            return False
        if words[0] in ("pattern", "fill", "still") and self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None
        if words[0] == "pattern":
            self.mode = ("pattern",)
            self.pending = "pattern"
        elif words[0] == "fill":
            self.mode = ("fill", int(words[1]), int(words[2]), int(words[3]))
            self.pending = "fill"
        elif words[0] == "animate":
            if self.timer is None:
                self.timer = GLib.timeout_add(max(1, round(1000 / float(words[1]))), self.tick)
            return True
        elif words[0] == "still":
            say("drawn", "still")
            return True
        self.area.queue_draw()
        return True


if __name__ == "__main__":
    Client()
    Gtk.main()
