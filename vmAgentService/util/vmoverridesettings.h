#pragma once

#include "util/o1overridesettings.h"

#include <QObject>
#include <QString>

#include <optional>

// Groups "powersavingpolicy" and "vlConnectionPolicy" of "override.ini": power-saving and
// connection-inactivity values that take the place of the control server's policy. Each
// value left out of the file keeps a marker that means "not set".
class VMOverrideSettings : public QObject {
    Q_OBJECT

public:
    explicit VMOverrideSettings(QObject *parent = nullptr);

    // Takes the values of the file as the start read it (O1OverrideFile::read); an absent
    // or unread file leaves every marker as it was.
    void readOverrideFile(const O1OverrideFile &file);

    // The values as read; the markers when the file or the key is absent.
    int sleepAfterDisconnect() const { return m_sleepAfterDisconnect; }
    int shiftDuration() const { return m_shiftDuration; }
    int minTimeBetweenShifts() const { return m_minTimeBetweenShifts; }
    int graceTime() const { return m_graceTime; }
    int disconnectOnInactivity() const { return m_disconnectOnInactivity; }                // minutes
    int disconnectOnInactivityTimeout() const { return m_disconnectOnInactivityTimeout; }  // minutes
    const QString &disconnectOnInactivityMessage() const { return m_disconnectOnInactivityMessage; }
    int inactivityTime() const { return m_inactivityTime; }

    // A value that takes the place of the server's one, in the unit of the server's policy
    // value; empty when the file gives none that passes its test.
    std::optional<int> acceptedSleepAfterDisconnect() const;
    std::optional<int> acceptedShiftDuration() const;
    std::optional<int> acceptedMinTimeBetweenShifts() const;
    std::optional<int> acceptedGraceTime() const;
    std::optional<int> acceptedDisconnectOnInactivity() const;          // seconds
    std::optional<int> acceptedDisconnectOnInactivityTimeout() const;   // seconds
    std::optional<QString> acceptedDisconnectOnInactivityMessage() const;
    std::optional<int> acceptedInactivityTime() const;

private:
    int m_sleepAfterDisconnect = -2;
    int m_shiftDuration = -1;
    int m_minTimeBetweenShifts = -1;
    int m_graceTime = -1;
    int m_disconnectOnInactivity = -2;
    int m_disconnectOnInactivityTimeout = -1;
    QString m_disconnectOnInactivityMessage;
    int m_inactivityTime = -1;
};
