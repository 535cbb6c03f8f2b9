#include "util/vmoverridesettings.h"

#include "o1log.h"
#include "util/o1overridesettings.h"

#include <QSettings>

#include <limits>
#include <memory>

namespace {

constexpr int kSecondsPerMinute = 60;

std::optional<int> acceptedFrom(int value, int lowest)
{
    return value >= lowest ? std::optional<int>(value) : std::nullopt;
}

// A file may hold any number: the product is kept within int rather than overflowing.
std::optional<int> minutesToSeconds(std::optional<int> minutes)
{
    if (!minutes)
        return std::nullopt;
    const qint64 seconds = qint64(*minutes) * kSecondsPerMinute;
    return int(qBound(qint64(std::numeric_limits<int>::min()), seconds, qint64(std::numeric_limits<int>::max())));
}

void readInt(QSettings &settings, const QString &key, int *member)
{
    if (settings.contains(key))
        *member = settings.value(key).toInt();
}

}  // namespace

VMOverrideSettings::VMOverrideSettings(QObject *parent)
    : QObject(parent)
{
}

bool VMOverrideSettings::readOverrideFile()
{
    std::unique_ptr<QSettings> file;
    const O1OverrideSettings::OverrideFile read = O1OverrideSettings::openOverrideFile(&file);
    if (read != O1OverrideSettings::OverrideFile::Read)
        return read == O1OverrideSettings::OverrideFile::Absent;
    QSettings &settings = *file;

    settings.beginGroup(QStringLiteral("powersavingpolicy"));
    readInt(settings, QStringLiteral("sleepAfterDisconnect"), &m_sleepAfterDisconnect);
    readInt(settings, QStringLiteral("shiftDuration"), &m_shiftDuration);
    readInt(settings, QStringLiteral("minTimeBetweenShifts"), &m_minTimeBetweenShifts);
    readInt(settings, QStringLiteral("graceTime"), &m_graceTime);
    readInt(settings, QStringLiteral("disconnectOnInactivity"), &m_disconnectOnInactivity);
    readInt(settings, QStringLiteral("disconnectOnInactivityTimeout"), &m_disconnectOnInactivityTimeout);
    if (settings.contains(QStringLiteral("disconnectOnInactivityMessage")))
        m_disconnectOnInactivityMessage = settings.value(QStringLiteral("disconnectOnInactivityMessage")).toString();
    settings.endGroup();

    logDebug(0).noquote() << "Override settings file exists." << " workDuration: " << m_shiftDuration
                          << "Sleep duration : " << m_minTimeBetweenShifts << "Inactivity timeout: "
                          << m_sleepAfterDisconnect << "Idle timeout: " << m_disconnectOnInactivity
                          << "message: " << m_disconnectOnInactivityMessage << "message timeout: "
                          << m_disconnectOnInactivityTimeout << " graceTime  : " << m_graceTime;

    settings.beginGroup(QStringLiteral("vlConnectionPolicy"));
    readInt(settings, QStringLiteral("inactivityTime"), &m_inactivityTime);
    settings.endGroup();
    logDebug(0) << "VL inactivity time: " << m_inactivityTime;
    return true;
}

// -1 is a real setting here; -2 means the file left it unset.
std::optional<int> VMOverrideSettings::acceptedSleepAfterDisconnect() const
{
    return acceptedFrom(m_sleepAfterDisconnect, -1);
}

std::optional<int> VMOverrideSettings::acceptedShiftDuration() const
{
    return acceptedFrom(m_shiftDuration, 0);
}

std::optional<int> VMOverrideSettings::acceptedMinTimeBetweenShifts() const
{
    return acceptedFrom(m_minTimeBetweenShifts, 1);
}

std::optional<int> VMOverrideSettings::acceptedGraceTime() const
{
    return acceptedFrom(m_graceTime, 1);
}

std::optional<int> VMOverrideSettings::acceptedDisconnectOnInactivity() const
{
    return minutesToSeconds(acceptedFrom(m_disconnectOnInactivity, -1));
}

std::optional<int> VMOverrideSettings::acceptedDisconnectOnInactivityTimeout() const
{
    return minutesToSeconds(acceptedFrom(m_disconnectOnInactivityTimeout, 1));
}

std::optional<QString> VMOverrideSettings::acceptedDisconnectOnInactivityMessage() const
{
    return m_disconnectOnInactivityMessage.isEmpty() ? std::nullopt
                                                     : std::optional<QString>(m_disconnectOnInactivityMessage);
}

std::optional<int> VMOverrideSettings::acceptedInactivityTime() const
{
    return acceptedFrom(m_inactivityTime, 0);
}
