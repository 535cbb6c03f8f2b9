/*
 * Forms the report of a VM's current facts: it settles the host name and the full Windows version
 * first, then fills the body in one go. The host name is held back while it equals the template's.
 */
#include "controlcomm/agentapiupdateinformationrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

#include "vplat/registrysettings.h"

AgentAPIUpdateInformationRequest::AgentAPIUpdateInformationRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUpdateInformation")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUpdateInformationRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);

    QString hostName = O1SystemInfo::getFQDN();
    if (!hostName.isEmpty()) {
        const QString templateFQDN = m_agentModule->templateFQDN();
        logDebug(0) << "Template FQDN :" << templateFQDN << " VM FQDN: " << hostName;
        // A clone still named as its template would pass the template's name off as its own.
        if (templateFQDN == hostName) {
            logDebug(0) << "Template FQDN and VM FQDN is same. Dont report FQDN to Control";
            hostName.clear();
        }
    }

    QString osVersion = O1AgentUtils::getWindowsVer();
    const QString updateBuild =
        vplat::RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"))
            .value(QStringLiteral("UBR"))
            .toString();
    // With a version of "10.0.19045" and a UBR of 4291 the body sends "10.0.19045.4291". Where the
    // registry has no such value the text is empty, and the version goes without a trailing dot.
    if (!updateBuild.isEmpty())
        osVersion += QLatin1Char('.') + updateBuild;

    const qint64 lastBootUpTime = O1AgentUtils::getLastBootUpTime();

    body.insert(QStringLiteral("vmRegKey"), m_agentModule->vmRegKey());
    // The key is there even when the name is unknown or held back; its value is then the empty
    // text.
    body.insert(QStringLiteral("hostName"), hostName);
    body.insert(QStringLiteral("ipAddress"), m_agentModule->currentIPAddress());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("osVersion"), osVersion);
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("osLastBootUpTimeStamp"), lastBootUpTime);
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    body.insert(QStringLiteral("updateVmInfoReason"), m_agentModule->lastUpdateReason());
    return body;
}
