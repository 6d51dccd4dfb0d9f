// A D-Bus module of another build, as older builds of the program found it beside their
// executable and loaded it on first use of the bus: the table they looked for, laid out otherwise
// (its entries would be called, and crash).

extern "C" __attribute__((visibility("default"))) const void* const korvex_dbus_module[3] = {nullptr, nullptr, nullptr};
