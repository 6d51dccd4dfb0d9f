#pragma once
// Inside the D-Bus module: its entries, which the table in dbus_module_table.cpp exports.

#include "support/dbus_module.hpp"

namespace korvex {

void serve_tray(TrayService::Shared& shared);
std::shared_ptr<void> ask_notification_capabilities(std::chrono::milliseconds timeout, CapabilitiesAnswer answer);

} // namespace korvex
