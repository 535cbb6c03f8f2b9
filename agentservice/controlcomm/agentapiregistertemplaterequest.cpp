#include "controlcomm/agentapiregistertemplaterequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "controlcomm/agentapibodyvalues.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

#include "vplat/timescale.h"

#include <QThread>

namespace {

constexpr int kSelfLinkWaitMs = 5000;

}  // namespace

AgentAPIRegisterTemplateRequest::AgentAPIRegisterTemplateRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterTemplate")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterTemplateRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("authUser"), m_agentModule->userName());
    body.insert(QStringLiteral("authPassword"), m_agentModule->password());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("hostName"), O1SystemInfo::getFQDN());
    body.insert(QStringLiteral("ipAddress"), m_agentModule->currentIPAddress());
    body.insert(QStringLiteral("osVersion"), getOSVersionString());
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    body.insert(QStringLiteral("multiUser"), multiUserText(m_agentModule->isMultiUserHost()));
    // A cloud collector started with the registration needs a moment for its answers.
    QThread::msleep(static_cast<unsigned long>(vplat::scaledMs(kSelfLinkWaitMs)));
    insertTemplateSelfLink(body, m_agentModule);
    return body;
}
