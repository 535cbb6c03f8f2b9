#pragma once

#include "wmiconnector.h"

#include <QString>

// Whether the Remote Desktop Services service runs: the agent's sign of a multi-user
// session host. Made for one reading on a thread that has COM.
class RoleCollector : public WMIConnector {
public:
    RoleCollector();

    // false when WMI cannot be reached (the flag stays false); otherwise true whatever the
    // check found.
    bool initialize() override;
    void uninitialize() override;

    bool isTermServerRolePresentFromWMI();
    // The object of that path under the lost-connection rule.
    bool getWMIInterface(const QString &objectPath, vplat::WmiObject *object);

    bool termServerRolePresent = false;
};
