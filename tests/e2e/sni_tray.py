#!/usr/bin/env python3
"""A StatusNotifier tray for tests, on the session bus.

  sni_tray.py watcher FILE          a watcher with one host: owns org.kde.StatusNotifierWatcher
                                    and appends "SERVICE PATH" of each item that registers to FILE
  sni_tray.py activate SERVICE PATH the host's primary click on the item
  sni_tray.py show SERVICE PATH     prints the item's tooltip title, icon name and icon sizes
  sni_tray.py click SERVICE PATH LABEL  opens the item's menu and chooses the entry LABEL
"""
import hashlib
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"


# Qt reads the watcher's properties through an interface built from its introspection data,
# so the properties are declared there, as real watchers do.
INTROSPECTION = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
   <arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.record = record
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i in self.items if i.split("/")[0] == name]:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            service, path = sender, service
        else:
            path = "/StatusNotifierItem"
        item = service + path
        if item not in self.items:
            self.items.append(item)
        with open(self.record, "a") as out:
            out.write(f"{service} {path}\n")
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         path_keyword="path")
    def Introspect(self, path=None):
        return INTROSPECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def menu_entries(layout):
    _, props, children = layout
    if "label" in props:
        yield int(layout[0]), str(props["label"])
    for child in children:
        yield from menu_entries(child)


def host(command, service, path, *rest):
    bus = dbus.SessionBus()
    item = bus.get_object(service, path)
    if command == "activate":
        item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    elif command == "show":
        props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        sizes = ",".join(f"{w}x{h}" for w, h, _ in props.get("IconPixmap", []))
        print(f"tip={props['ToolTip'][2]}")
        print(f"icon={props.get('IconName', '')}")
        print(f"pixmaps={sizes}")
        digest = hashlib.sha256(b"".join(bytes(p[2]) for p in props.get("IconPixmap", [])))
        print(f"picture={digest.hexdigest()}")
    elif command == "click":
        menu = bus.get_object(service, str(item.Get(ITEM, "Menu",
                                                    dbus_interface=dbus.PROPERTIES_IFACE)))
        menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
        _, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                   dbus_interface=MENU)
        for entry, label in menu_entries(layout):
            if label.replace("&", "") == rest[0]:
                menu.Event(dbus.Int32(entry), "clicked", dbus.Int32(0), dbus.UInt32(0),
                           dbus_interface=MENU)
                return 0
        print("no entry " + rest[0] + " in " + str([l for _, l in menu_entries(layout)]),
              file=sys.stderr)
        return 1
    return 0


def main():
    if sys.argv[1] != "watcher":
        return host(*sys.argv[1:])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[2])
    # The object first, then the name: whoever sees the name can ask at once.
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    sys.exit(main())
