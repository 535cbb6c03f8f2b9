#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

// One phase of a user's logon.
struct LogonPhaseRecord {
    QString phaseName;
    QDateTime startTime;
    QDateTime endTime;
    int phaseTime = 0;     // time spent in the phase
    int interimTime = 0;   // delay before the phase
};

// The measured logon of one session.
struct O1SessionLogonInfo {
    QString domainName;
    QString userName;
    int sessionId = 0;
    QDateTime logonTime;
    QList<LogonPhaseRecord> logonPhases;
};

// One logon-analysis batch, by a 64-bit time key.
using TimestampedSessionLogonInfoMap = QMap<qint64, O1SessionLogonInfo>;
Q_DECLARE_METATYPE(O1SessionLogonInfo)
