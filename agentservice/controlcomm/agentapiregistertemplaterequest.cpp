/*
 * Forms the password-based template registration: credentials first, then the machine's facts,
 * then a pause, and the cloud link last.
 */
#include "controlcomm/agentapiregistertemplaterequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "controlcomm/agentapibodyvalues.h"
#include "workflow/o1controljsoncallback.h"

#include "vplat/timescale.h"

#include <QThread>

namespace {

// The pause is slept through on the calling thread, so each formRequest() call blocks for this
// time, as adjusted by vplat::scaledMs().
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
    insertTemplateMachineFacts(body, m_agentModule);
    // A cloud collector started with the registration needs a moment for its answers.
    QThread::msleep(static_cast<unsigned long>(vplat::scaledMs(kSelfLinkWaitMs)));
    // Must stay behind the pause, because an answer that comes in later than this read is left out
    // of the body.
    insertTemplateSelfLink(body, m_agentModule);
    return body;
}
