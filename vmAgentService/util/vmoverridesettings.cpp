/*
 * Copies the power-saving and connection values of an already read override file into members,
 * then hands them out in two forms. Reading changes a member just when the file has its key, so
 * the markers from the header survive for the rest. The accepted getters test the raw member
 * against its lowest permitted value at call time and give an empty optional when it fails, which
 * is how a marker turns into "no override". The two inactivity getters also convert minutes to
 * seconds.
 */
#include "util/vmoverridesettings.h"

#include "o1log.h"

#include <limits>

namespace {

constexpr int kSecondsPerMinute = 60;

std::optional<int> acceptedFrom(int value, int lowest)
{
    return value >= lowest ? std::optional<int>(value) : std::nullopt;
}

// A file may hold any number: the product is kept within int rather than overflowing.
std::optional<int> minutesToSeconds(std::optional<int> minutes)
{
    // An empty input stays empty, so a value refused by acceptedFrom is not turned into a number
    // here.
    if (!minutes)
        return std::nullopt;
    // Widened before the multiplication: 15 gives 900 and -1 gives -60, while 40000000 gives
    // 2400000000, which is above the int range and becomes 2147483647.
    const qint64 seconds = qint64(*minutes) * kSecondsPerMinute;
    return int(qBound(qint64(std::numeric_limits<int>::min()), seconds, qint64(std::numeric_limits<int>::max())));
}

void readInt(const O1OverrideFile &file, const QString &group, const QString &key, int *member)
{
    // Without this test a missing key would overwrite the marker with the 0 that a missing value
    // converts to.
    if (file.contains(group, key))
        *member = file.value(group, key).toInt();
}

}  // namespace

VMOverrideSettings::VMOverrideSettings(QObject *parent)
    : QObject(parent)
{
}

void VMOverrideSettings::readOverrideFile(const O1OverrideFile &file)
{
    if (file.state() == O1OverrideFile::State::Absent)
        logDebug(0) << "Override file does not exist";
    // Absence is logged above; a file that is there but was not read ends here without a line of
    // its own.
    if (file.state() != O1OverrideFile::State::Read)
        return;

    const QString policy = QStringLiteral("powersavingpolicy");
    readInt(file, policy, QStringLiteral("sleepAfterDisconnect"), &m_sleepAfterDisconnect);
    readInt(file, policy, QStringLiteral("shiftDuration"), &m_shiftDuration);
    readInt(file, policy, QStringLiteral("minTimeBetweenShifts"), &m_minTimeBetweenShifts);
    readInt(file, policy, QStringLiteral("graceTime"), &m_graceTime);
    readInt(file, policy, QStringLiteral("disconnectOnInactivity"), &m_disconnectOnInactivity);
    readInt(file, policy, QStringLiteral("disconnectOnInactivityTimeout"), &m_disconnectOnInactivityTimeout);
    const QString message = QStringLiteral("disconnectOnInactivityMessage");
    if (file.contains(policy, message))
        m_disconnectOnInactivityMessage = file.value(policy, message).toString();

    // The labels differ from the keys: "workDuration" is shiftDuration, "Inactivity timeout" is
    // sleepAfterDisconnect and "Idle timeout" is disconnectOnInactivity.
    logDebug(0).noquote() << "Override settings file exists." << " workDuration: " << m_shiftDuration
                          << "Sleep duration : " << m_minTimeBetweenShifts << "Inactivity timeout: "
                          << m_sleepAfterDisconnect << "Idle timeout: " << m_disconnectOnInactivity
                          << "message: " << m_disconnectOnInactivityMessage << "message timeout: "
                          << m_disconnectOnInactivityTimeout << " graceTime  : " << m_graceTime;

    readInt(file, QStringLiteral("vlConnectionPolicy"), QStringLiteral("inactivityTime"), &m_inactivityTime);
    logDebug(0) << "VL inactivity time: " << m_inactivityTime;
}

// -1 is a real setting here; -2 means the file left it unset.
std::optional<int> VMOverrideSettings::acceptedSleepAfterDisconnect() const
{
    return acceptedFrom(m_sleepAfterDisconnect, -1);
}

std::optional<int> VMOverrideSettings::acceptedShiftDuration() const
{
    // 0 passes as a real duration, the marker -1 does not.
    return acceptedFrom(m_shiftDuration, 0);
}

std::optional<int> VMOverrideSettings::acceptedMinTimeBetweenShifts() const
{
    // Both the marker -1 and an explicit 0 are refused, so the server's value stays in force.
    return acceptedFrom(m_minTimeBetweenShifts, 1);
}

std::optional<int> VMOverrideSettings::acceptedGraceTime() const
{
    return acceptedFrom(m_graceTime, 1);
}

std::optional<int> VMOverrideSettings::acceptedDisconnectOnInactivity() const
{
    // The test runs on the minutes, before the conversion: the marker -2 is refused there, while
    // -1 passes and comes out as -60.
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
