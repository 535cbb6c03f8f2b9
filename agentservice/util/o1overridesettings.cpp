#include "util/o1overridesettings.h"

#include "o1log.h"
#include "util/o1path.h"

#include <QFile>
#include <QSettings>

namespace {

std::optional<QString> nonEmpty(const QString &value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

}  // namespace

O1OverrideSettings::O1OverrideSettings(QObject *parent)
    : QObject(parent)
{
}

QString O1OverrideSettings::overrideFilePath()
{
    return O1Path::instance()->getCommonDataPath() + QStringLiteral("/override.ini");
}

void O1OverrideSettings::readOverrideFile()
{
    const QString path = overrideFilePath();
    if (!QFile::exists(path)) {
        logDebug(0) << "Override file does not exist";
        return;
    }
    QSettings settings(path, QSettings::IniFormat);

    settings.beginGroup(QStringLiteral("control"));
    m_controlUrl = settings.value(QStringLiteral("url")).toString();
    if (settings.contains(QStringLiteral("uploadlogs")))
        m_uploadLogs = settings.value(QStringLiteral("uploadlogs")).toInt() != 0;
    if (settings.contains(QStringLiteral("deletelogsafterdays")))
        m_deleteLogsAfterDays = settings.value(QStringLiteral("deletelogsafterdays")).toInt();
    if (settings.contains(QStringLiteral("websocketserver")))
        m_webSocketServer = settings.value(QStringLiteral("websocketserver")).toString();
    settings.endGroup();

    settings.beginGroup(QStringLiteral("upgrade"));
    m_upgradeStartTime = settings.value(QStringLiteral("starttime")).toString();
    m_upgradeEndTime = settings.value(QStringLiteral("endtime")).toString();
    if (settings.contains(QStringLiteral("upgrade")))
        m_upgrade = settings.value(QStringLiteral("upgrade")).toInt() != 0;
    settings.endGroup();

    logDebug(0).noquote() << "Override settings file exists." << "  Control URL: " << m_controlUrl
                          << " Log Upload  : " << m_uploadLogs << " Upgrade   : " << m_upgrade
                          << " Upgrade Start  : " << m_upgradeStartTime << " Upgrade End  : " << m_upgradeEndTime;
}

std::optional<QString> O1OverrideSettings::acceptedControlUrl() const
{
    return nonEmpty(m_controlUrl);
}

std::optional<int> O1OverrideSettings::acceptedDeleteLogsAfterDays() const
{
    return m_deleteLogsAfterDays > 0 ? std::optional<int>(m_deleteLogsAfterDays) : std::nullopt;
}

std::optional<QString> O1OverrideSettings::acceptedWebSocketServer() const
{
    return nonEmpty(m_webSocketServer);
}

std::optional<QString> O1OverrideSettings::acceptedUpgradeStartTime() const
{
    return nonEmpty(m_upgradeStartTime);
}

std::optional<QString> O1OverrideSettings::acceptedUpgradeEndTime() const
{
    return nonEmpty(m_upgradeEndTime);
}
