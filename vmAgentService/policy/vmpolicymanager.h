#pragma once

#include "policy/o1policymanager.h"
#include "rdsallowedappinfo.h"

#include <QMap>
#include <QString>

// The policy manager of virtual desktops and multi-user session hosts: a fetched policy
// drives the display-protocol plugin and, on multi-user hosts, the published applications.
class VMPolicyManager : public O1PolicyManager {
    Q_OBJECT

public:
    VMPolicyManager();
    ~VMPolicyManager() override;

    // Asks for an installation or upgrade of the plugin, or for its configuration alone.
    void applyBRTLPolicy(const QString &brtlSettingsJson);
    bool isBRTLPluginCanBeUpgraded();
    void handlePolicyForRDApplication();
    void onApplyAppPolicy(QMap<QString, RDSAllowedAppInfo> policyList);

Q_SIGNALS:
    void changeBRTLPluginStatus(const QString brtlInstallationURL, const QString brtlVersion,
                                const QString brtlConfig);
    void changeBRTLPluginConfig(const QString brtlVersion, const QString brtlConfig);

protected:
    void handlePolicyResponse() override;
};
