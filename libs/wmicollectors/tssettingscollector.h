#pragma once

#include "wmiconnector.h"

// Whether the host accepts remote-desktop connections, and its session-broker drain mode.
// Made for one reading on a thread that has COM.
class TSSettingsCollector : public WMIConnector {
public:
    TSSettingsCollector();

    bool initialize() override;
    void uninitialize() override;

    // AllowTSConnections and SessionBrokerDrainMode of the first terminal-service setting;
    // true when both were read. A missing or null value leaves both outputs as they were.
    bool readAllowTSConnectionsNDrainMode(int &allowTSConnections, int &sessionBrokerDrainMode);
};
