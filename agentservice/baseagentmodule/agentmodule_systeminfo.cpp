// AgentModule: the system-information payload.
#include "baseagentmodule/agentmodule.h"

#include "common/commonfuncs.h"
#include "o1log.h"
#include "util/o1util.h"

#include "vplat/registrysettings.h"

#include <QDateTime>
#include <QJsonObject>
#include <QtDebug>

void AgentModule::constructSystemInfoPayload(QJsonObject &payload)
{
    logDebug(0) << "AgentModule::constructSystemInfoPayload";
    payload.insert(QStringLiteral("agentVersion"), getAgentVersion());
    payload.insert(QStringLiteral("updateVmInfoReason"), m_lastUpdateReason);

    QString osVersion = O1AgentUtils::getWindowsVer();
    const QString revision =
        vplat::RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"))
            .value(QStringLiteral("UBR"))
            .toString();
    if (!revision.isEmpty())
        osVersion += QLatin1Char('.') + revision;

    const qint64 bootTime = O1AgentUtils::getLastBootUpTime();
    // The event-log query reads this text as a date: one fixed form, whatever the locale's
    // long format would spell (and its date conversion fail to read).
    const QString bootText =
        QDateTime::fromMSecsSinceEpoch(bootTime).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));

    QJsonObject osConfig;
    osConfig.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    osConfig.insert(QStringLiteral("osLastBootUpTimeStamp"), bootTime);
    osConfig.insert(QStringLiteral("osShutdownGraceful"), O1AgentUtils::osShutdownGraceful(bootText));
    osConfig.insert(QStringLiteral("osVersion"), osVersion);
    payload.insert(QStringLiteral("osConfig"), osConfig);
}
