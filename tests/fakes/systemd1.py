#!/usr/bin/python3
"""A fake systemd on a test's private bus: owns org.freedesktop.systemd1 and answers
org.freedesktop.DBus.Properties.Get for asterisk.service's ActiveState from the file STATE_FILE,
read at every call, so a test can change the state between calls. The file's text "!error" makes
the call fail with org.freedesktop.DBus.Error.AccessDenied, "!stall" leaves it unanswered. Every
call appends the caller's unique bus name to GETS_FILE.

Usage: systemd1.py BUS_ADDRESS STATE_FILE READY_FILE GETS_FILE
(READY_FILE is written once the name is owned)
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

UNIT_PATH = "/org/freedesktop/systemd1/unit/asterisk_2eservice"
UNIT_INTERFACE = "org.freedesktop.systemd1.Unit"


class Unit(dbus.service.Object):
    def __init__(self, bus, state_file, gets_file):
        super().__init__(bus, UNIT_PATH)
        self.state_file = state_file
        self.gets_file = gets_file

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "fail"), sender_keyword="sender")
    def Get(self, interface, name, reply, fail, sender=None):
        with open(self.gets_file, "a") as f:
            f.write(sender + "\n")
        with open(self.state_file) as f:
            state = f.read().strip()
        if state == "!stall":
            return
        if state == "!error" or interface != UNIT_INTERFACE or name != "ActiveState":
            fail(dbus.exceptions.DBusException(
                "refused", name="org.freedesktop.DBus.Error.AccessDenied"))
            return
        reply(dbus.String(state))


def main():
    address, state_file, ready_file, gets_file = sys.argv[1:5]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.freedesktop.systemd1", bus)
    unit = Unit(bus, state_file, gets_file)
    with open(ready_file, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, unit


if __name__ == "__main__":
    main()
