#include "util/o1overridesettings.h"

#include "o1log.h"
#include "o1storedfile.h"
#include "util/o1path.h"

#include <QByteArray>
#include <QSettings>

#include <utility>

namespace {

// Whether the text of an INI file sets any key: a line that is no comment and no group.
bool holdsKeys(const QByteArray &content)
{
    for (const QByteArray &line : content.split('\n')) {
        const QByteArray text = line.trimmed();
        if (!text.isEmpty() && !text.startsWith(';') && !text.startsWith('#') && !text.startsWith('[')
            && text.contains('='))
            return true;
    }
    return false;
}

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

O1OverrideSettings::OverrideFile O1OverrideSettings::openOverrideFile(std::unique_ptr<QSettings> *settings)
{
    const QString path = overrideFilePath();
    // The read decides: only the platform's "not found" makes the file absent. A file that
    // is there and did not read holds an administrator's values all the same.
    QByteArray content;
    switch (o1settings::readStoredFile(path, kMaxOverrideBytes, &content, "The override file could not be read:")) {
    case o1settings::StoredFile::Absent:
        logDebug(0) << "Override file does not exist";
        return OverrideFile::Absent;
    case o1settings::StoredFile::Unread:
        return OverrideFile::Unread;
    case o1settings::StoredFile::Read:
        break;
    }
    // QSettings parses only from the path, which is a second look: one that fails to open
    // says so in its status, and one whose look failed gives no key of the keys just read.
    auto parsed = std::make_unique<QSettings>(path, QSettings::IniFormat);
    if (parsed->status() != QSettings::NoError || (holdsKeys(content) && parsed->allKeys().isEmpty())) {
        qWarning() << "The override file could not be read:" << path << "QSettings status:" << int(parsed->status());
        return OverrideFile::Unread;
    }
    *settings = std::move(parsed);
    return OverrideFile::Read;
}

bool O1OverrideSettings::readOverrideFile()
{
    std::unique_ptr<QSettings> file;
    const OverrideFile read = openOverrideFile(&file);
    if (read != OverrideFile::Read)
        return read == OverrideFile::Absent;
    QSettings &settings = *file;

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
    return true;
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
