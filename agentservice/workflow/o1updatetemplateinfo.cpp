/*
 * Stores the report's hash in the module once the server answers "Success"; other outcomes leave
 * the old hash. The QPointer turns null if the module is destroyed first, hence the test.
 */
#include "workflow/o1updatetemplateinfo.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"

O1UpdateTemplateInfo::O1UpdateTemplateInfo(const QString &infoHash, AgentModule *module, QObject *parent)
    : O1OneShotReporter(parent)
    , m_infoHash(infoHash)
    , m_agentModule(module)
{
}

O1UpdateTemplateInfo::~O1UpdateTemplateInfo()
{
    logDebug(0) << "~O1UpdateTemplateInfo()";
}

void O1UpdateTemplateInfo::replied(const QString &status, const QJsonObject &root)
{
    O1OneShotReporter::replied(status, root);
    if (status == QLatin1String("Success") && m_agentModule)
        m_agentModule->setTemplateLastInfoHash(m_infoHash);
}
