#!/usr/bin/python3
# A scripted desktop notification server for tests, on the bus of DBUS_SESSION_BUS_ADDRESS.
#
# usage: notification_server.py FOLDER
#   FOLDER/notifications.jsonl  one JSON object per Notify call, appended as it arrives
#   FOLDER/answer               read at each Notify: what the "user" does with the notification
#                                 action KEY   ActionInvoked(id, KEY), then NotificationClosed(id, 2)
#                                 close REASON NotificationClosed(id, REASON) alone
#                                 silent       nothing: the notification stays on screen
#                               (missing file: silent)
#   FOLDER/left-on-screen       read at each Notify: summaries, one a line, whose notifications get
#                                 no answer whatever FOLDER/answer says (missing file: none)
#   FOLDER/capabilities         read at each GetCapabilities: the capabilities, separated by
#                                 white space (missing file: "actions body")
#   FOLDER/refusals             read at each GetCapabilities: how many more calls to answer
#                                 with an error (missing file: none)
#   FOLDER/ready                written once the bus name is owned
import json
import os
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, float):
        return float(value)
    return str(value)


class Server(dbus.service.Object):
    def __init__(self, bus, folder):
        super().__init__(bus, PATH)
        self.folder = folder
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        refusals = os.path.join(self.folder, "refusals")
        try:
            with open(refusals, encoding="utf-8") as f:
                left = int(f.read().strip() or "0")
        except FileNotFoundError:
            left = 0
        if left > 0:
            with open(refusals, "w", encoding="utf-8") as f:
                f.write(str(left - 1))
            raise dbus.exceptions.DBusException("refused by the test", name="org.freedesktop.DBus.Error.Failed")
        try:
            with open(os.path.join(self.folder, "capabilities"), encoding="utf-8") as f:
                return f.read().split()
        except FileNotFoundError:
            return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("korvex-test-notifications", "korvex", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        nid = self.last_id
        record = {
            "id": nid,
            "app_name": plain(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": plain(app_icon),
            "summary": plain(summary),
            "body": plain(body),
            "actions": plain(actions),
            "hints": plain(hints),
            "expire_timeout": int(expire_timeout),
        }
        with open(os.path.join(self.folder, "notifications.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
        try:
            with open(os.path.join(self.folder, "left-on-screen"), encoding="utf-8") as f:
                left_on_screen = f.read().splitlines()
        except FileNotFoundError:
            left_on_screen = []
        try:
            with open(os.path.join(self.folder, "answer"), encoding="utf-8") as f:
                answer = f.read().split()
        except FileNotFoundError:
            answer = ["silent"]
        if record["summary"] in left_on_screen:
            answer = ["silent"]
        # Answer after the method reply has gone out, as a real server does.
        GLib.timeout_add(20, self.answer, nid, answer)
        return dbus.UInt32(nid)

    def answer(self, nid, answer):
        if answer[:1] == ["action"]:
            self.ActionInvoked(dbus.UInt32(nid), answer[1])
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))
        elif answer[:1] == ["close"]:
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(int(answer[1])))
        return False

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(3))

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


def main():
    folder = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, folder)  # the object exists before anyone can find the name
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    with open(os.path.join(folder, "ready"), "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del server, name


if __name__ == "__main__":
    main()
