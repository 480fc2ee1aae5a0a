#!/usr/bin/python3
"""A GTK window whose whole area is a drag source of files, for window tests.

    drag_source.py X Y ITEM...

Opens an undecorated 120 x 120 window titled "corvane drag source" at
(X, Y) on $DISPLAY. Dragging from it (a button press in it and a move
beyond GTK's threshold, as xdotool makes) offers text/uri-list with one
URI per ITEM: an absolute path becomes its file:// URI (escaped, as a file
manager writes it); anything else is offered as written. It prints one line per event on stdout, flushed:
  ready                    the window is mapped
  begin                    a drag started
  end <action>             the drag ended; the action the target took
                           ("none" when it refused the drop)
It runs until it is ended.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(a, None) if a.startswith("/") else a for a in sys.argv[3:]]
    window = Gtk.Window(title="corvane drag source")
    window.set_decorated(False)
    window.set_default_size(120, 120)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag"))
    window.add(box)
    targets = Gtk.TargetList.new([])
    targets.add_uri_targets(0)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_set_target_list(targets)
    state = {"action": "none"}

    def on_get(_widget, _context, data, _info, _time):
        data.set_uris(uris)

    def on_begin(_widget, _context):
        state["action"] = "none"
        say("begin")

    def on_end(_widget, context):
        action = context.get_selected_action()
        say("end " + ("copy" if action & Gdk.DragAction.COPY else "none" if not action else str(int(action))))

    def on_failed(_widget, _context, result):
        say("failed " + result.value_nick)
        return False

    box.connect("drag-data-get", on_get)
    box.connect("drag-begin", on_begin)
    box.connect("drag-end", on_end)
    box.connect("drag-failed", on_failed)
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
