// The module's one exported symbol (see dbus_module.hpp).

#include "support/dbus/dbus_services.hpp"

extern "C" __attribute__((visibility("default"))) const korvex::DbusModule korvex_dbus_module = {
    &korvex::serve_tray,
    &korvex::ask_notification_capabilities,
};
