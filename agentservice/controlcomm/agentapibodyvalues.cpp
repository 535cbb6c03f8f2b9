/*
 * Builds the parts of a JSON request body that several registrations share, so that their keys and
 * value forms stay alike. Values are read afresh from the module and the system helpers on each
 * call. The insert functions add to a body that the caller has already begun, while
 * vmWithTokenBody() begins its own with createAgentAPIJson() and leaves the cloud link to its
 * caller.
 */
#include "controlcomm/agentapibodyvalues.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

QString multiUserText(bool multiUser)
{
    // A JSON boolean would compile in the callers just as well but change the type that is sent,
    // so the flag goes through this function.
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
        // Goes along even when it is empty: the template link alone decides whether GCP answers
        // for this machine.
        body.insert(QStringLiteral("sourceVMSelfLink"), gcpInstanceLink);
    } else if (!awsTemplateLink.isEmpty()) {
        body.insert(QStringLiteral("arn"), awsTemplateLink);
    } else if (!azureResourceId.isEmpty()) {
        body.insert(QStringLiteral("resourceLink"), azureResourceId);
    }
}

// Adds at most one key and leaves the body as it was when all three links are empty. Under
// "selfLink" goes the instance link here, whereas a template registration puts the template link
// there and the instance link under "sourceVMSelfLink".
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

QJsonObject vmWithTokenBody(const QString &apiName, AgentModule *module)
{
    QJsonObject body = createAgentAPIJson(apiName);
    body.insert(QStringLiteral("osVersion"), getOSVersionString());
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("multiUser"), multiUserText(module->isMultiUserHost()));
    body.insert(QStringLiteral("templateRegKey"), module->templateRegKey());
    body.insert(QStringLiteral("ipAddress"), module->getIPAddress());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    return body;
}

// QJsonObject::insert() replaces a value that is already there, so a caller that wants its own
// value under one of these keys must insert it after this call.
void insertTemplateMachineFacts(QJsonObject &body, AgentModule *module)
{
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("hostName"), O1SystemInfo::getFQDN());
    body.insert(QStringLiteral("ipAddress"), module->currentIPAddress());
    body.insert(QStringLiteral("osVersion"), getOSVersionString());
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    body.insert(QStringLiteral("multiUser"), multiUserText(module->isMultiUserHost()));
}
