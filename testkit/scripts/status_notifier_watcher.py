"""python3-dbusmock template: a StatusNotifierWatcher that takes every item
and host and says a host is registered, for the tray's tests.

  /usr/bin/python3 -m dbusmock --session --template testkit/scripts/status_notifier_watcher.py

The methods and properties are in place before the mock answers its first
call, so an item that registers as soon as the name appears is answered.
"""

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', ''),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': True,
        'ProtocolVersion': 0,
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
