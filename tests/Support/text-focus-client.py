#!/usr/bin/python3
# A GTK 3 window with a text entry, a password entry and a button; the widget named on the command line
# ("entry", "password" or "button") gets the keyboard focus. An optional second argument "X,Y" places the
# window there (root coordinates; 100,100 otherwise). Prints "ready" once the window is shown and focused,
# then runs until terminated.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="text focus")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
entry = Gtk.Entry()
entry.set_text("hello")
password = Gtk.Entry()
password.set_visibility(False)
button = Gtk.Button(label="OK")
for widget in (entry, password, button):
    box.pack_start(widget, False, False, 4)
window.add(box)
window.set_default_size(400, 200)
position = sys.argv[2].split(",") if len(sys.argv) > 2 else ("100", "100")
window.move(int(position[0]), int(position[1]))
window.connect("destroy", Gtk.main_quit)
window.show_all()
target = {"entry": entry, "password": password, "button": button}[sys.argv[1]]


def focus():
    window.present()
    target.grab_focus()
    if target.has_focus() and window.is_active():
        print("ready", flush=True)
        return False
    return True


GLib.timeout_add(100, focus)
Gtk.main()
