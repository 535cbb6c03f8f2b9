/*
 * Turns one read of "override.ini" into typed settings. O1OverrideFile::read() loads and parses
 * the bytes and keeps the values under "group/key" names, together with a state that tells an
 * absent file from one that did not read or parse. O1OverrideSettings::readOverrideFile() copies
 * the known keys into members, and only from a file in state Read. The accepted...() methods then
 * return a member only if it passes a simple test, so that callers can fall back to another value.
 */
#include "util/o1overridesettings.h"

#include "o1log.h"
#include "o1storedfile.h"
#include "util/o1path.h"

#include "vplat/inibytes.h"

#include <QByteArray>
#include <QChar>
#include <QDebug>

namespace {

// Emptiness is the only test: whether the text is a usable address or time is not looked at.
std::optional<QString> nonEmpty(const QString &value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

QString keyOf(const QString &group, const QString &key)
{
    // "control" and "url" give "control/url", the form in which QSettings names a key inside a
    // group. The map compares these names with case.
    return group + QLatin1Char('/') + key;
}

}  // namespace

O1OverrideFile O1OverrideFile::read(const QString &path)
{
    O1OverrideFile file;
    file.m_path = path;
    QByteArray bytes;
    switch (o1settings::readStoredFile(path, kMaxBytes, &bytes, "The override file could not be read:")) {
    case o1settings::StoredFile::Absent:
        return file;
    case o1settings::StoredFile::Unread:
        file.m_state = State::Unread;
        return file;
    case o1settings::StoredFile::Read:
        break;
    }
    // The bytes read decide: the parser takes them, never the file a second time.
    vplat::ParsedIni parsed;
    // A failed parse returns before m_values is set, so an Unread file answers as if it had no
    // keys; only state() tells the two apart.
    if (!vplat::parseIniBytes(bytes, &parsed)) {
        qWarning() << "The override file could not be parsed:" << path;
        file.m_state = State::Unread;
        return file;
    }
    if (!parsed.linesNotTaken.isEmpty())
        qWarning().noquote() << "The override file" << path
                             << "holds a line its parser did not take, the agent goes on with the values it did take:"
                             << vplat::iniLinesText(parsed.linesNotTaken);
    if (!parsed.keysGivenAgain.isEmpty())
        qWarning().noquote() << "The override file" << path << "gives a key again, the last one stands:"
                             << vplat::iniKeysGivenAgainText(parsed.keysGivenAgain);
    file.m_state = State::Read;
    file.m_values = parsed.values;
    return file;
}

bool O1OverrideFile::contains(const QString &group, const QString &key) const
{
    return m_values.contains(keyOf(group, key));
}

QVariant O1OverrideFile::value(const QString &group, const QString &key) const
{
    // A missing key gives an invalid QVariant, which converts to an empty string or to 0. Callers
    // whose default is something else have to ask contains() first.
    return m_values.value(keyOf(group, key));
}

O1OverrideSettings::O1OverrideSettings(QObject *parent)
    : QObject(parent)
{
}

QString O1OverrideSettings::overrideFilePath()
{
    return O1Path::instance()->getCommonDataPath() + QStringLiteral("/override.ini");
}

void O1OverrideSettings::readOverrideFile(const O1OverrideFile &file)
{
    if (file.state() == O1OverrideFile::State::Absent)
        logDebug(0) << "Override file does not exist";
    if (file.state() != O1OverrideFile::State::Read)
        return;
    const QString control = QStringLiteral("control");
    // Taken without asking contains(): a read file that lacks the key leaves the address empty,
    // even if an earlier call had set one.
    m_controlUrl = file.value(control, QStringLiteral("url")).toString();
    // Without this test a missing key would read as 0 and turn the default true into false. With
    // the key there, "1" gives true, while "0" and text that is no number give false.
    if (file.contains(control, QStringLiteral("uploadlogs")))
        m_uploadLogs = file.value(control, QStringLiteral("uploadlogs")).toInt() != 0;
    if (file.contains(control, QStringLiteral("deletelogsafterdays")))
        m_deleteLogsAfterDays = file.value(control, QStringLiteral("deletelogsafterdays")).toInt();
    if (file.contains(control, QStringLiteral("websocketserver")))
        m_webSocketServer = file.value(control, QStringLiteral("websocketserver")).toString();

    const QString upgrade = QStringLiteral("upgrade");
    // Both times follow the rule of the control URL: a missing key empties them, and the
    // accepted...() methods then return nothing.
    m_upgradeStartTime = file.value(upgrade, QStringLiteral("starttime")).toString();
    m_upgradeEndTime = file.value(upgrade, QStringLiteral("endtime")).toString();
    if (file.contains(upgrade, QStringLiteral("upgrade")))
        m_upgrade = file.value(upgrade, QStringLiteral("upgrade")).toInt() != 0;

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
    // Zero stands for "not given", the default as well as what toInt() makes of text that is no
    // number. So 7 is returned as 7, while 0 and -3 return nothing.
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
