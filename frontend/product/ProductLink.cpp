/*
 * Drives the shared link with a command chosen for each request: the version command until
 * version_ is set, the poll command from then on. parse stores what a frame carries in atomics,
 * which the screen reads from other threads.
 */
#include "frontend/product/ProductLink.h"

#include "common/log.h"
#include "frontend/core/SysStat.h"

ProductLink::ProductLink(const char* path) : link_(path) {
    link_.setRequestCommand([this] { return versionKnown() ? MICOM_CMD_POLL : MICOM_CMD_VERSION; });
    link_.setWaitBudgetMs(1000);
    link_.setLogTag("ProductCtrl");
}

void ProductLink::run(const std::atomic<bool>& stop) {
    link_.run(stop, [this](const MicomStatusFrame& f) { return parse(f) ? 1 : 0; });
}

bool ProductLink::parse(const MicomStatusFrame& f) {
    // Checksum, head and error status, logged and dumped as the main link does.
    MicomStatus s = micomDecodeStatus(f, link_.logTag());
    if (!s.valid) return false;

    if (f.status & MICOM_STATUS_VERSION) {
        major_.store(f.temperature[0]);
        minor_.store(f.temperature[1]);
        // Stored last, so a thread that finds the version known also reads the numbers that came
        // with it.
        version_.store(1);
        return true;
    }

    if (!s.extPower) powerOff();
    g_sysStat.boardTemperature.store(s.temperature);
    MicomShownVoltage v = micomShownVoltage(s.rawVoltage);
    if (v.outOfRange) {
        g_sysStat.voltageOutOfRange.store(1);
    } else {
        g_sysStat.voltageOutOfRange.store(0);
        g_sysStat.voltage.store(v.shown);
    }
    status_.store(1);
    g_sysStat.acc.store(s.acc ? 1 : 0);
    // Called after the stores, so the refresh shows this frame's values.
    if (onStatus_) onStatus_();
    return true;
}
