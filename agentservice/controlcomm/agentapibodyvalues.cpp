#include "controlcomm/agentapibodyvalues.h"

#include "baseagentmodule/agentmodule.h"

QString multiUserText(bool multiUser)
{
    return multiUser ? QStringLiteral("true") : QStringLiteral("false");
}

void insertTemplateSelfLink(QJsonObject &body, AgentModule *module)
{
    // All links are read before any is tested, so each collector is asked exactly once.
    const QString gcpTemplateLink = module->getGCPSelfLink(true);
    const QString gcpInstanceLink = module->getGCPSelfLink(false);
    const QString awsTemplateLink = module->getAWSSelfLink(true);
    const QString azureResourceId = module->getAzureSelfLink();
    if (!gcpTemplateLink.isEmpty()) {
        body.insert(QStringLiteral("selfLink"), gcpTemplateLink);
        body.insert(QStringLiteral("sourceVMSelfLink"), gcpInstanceLink);
    } else if (!awsTemplateLink.isEmpty()) {
        body.insert(QStringLiteral("arn"), awsTemplateLink);
    } else if (!azureResourceId.isEmpty()) {
        body.insert(QStringLiteral("resourceLink"), azureResourceId);
    }
}

void insertVMSelfLink(QJsonObject &body, AgentModule *module)
{
    const QString gcpInstanceLink = module->getGCPSelfLink(false);
    const QString awsInstanceLink = module->getAWSSelfLink(false);
    const QString azureResourceId = module->getAzureSelfLink();
    if (!gcpInstanceLink.isEmpty())
        body.insert(QStringLiteral("selfLink"), gcpInstanceLink);
    else if (!awsInstanceLink.isEmpty())
        body.insert(QStringLiteral("arn"), awsInstanceLink);
    else if (!azureResourceId.isEmpty())
        body.insert(QStringLiteral("resourceLink"), azureResourceId);
}
