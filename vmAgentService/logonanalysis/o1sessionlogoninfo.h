#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

// One measured phase of a logon. Times are local; invalid when the phase's event was not
// found.
struct LogonPhaseRecord {
    QString phaseName;
    QDateTime startTime;
    QDateTime endTime;
    int phaseTime = 0;     // start to end, ms; 0 when either is missing
    int interimTime = 0;   // from the previous phase's end, ms; never negative
};

// The measured logon of one session: the user's logon event's time and the phases in the
// order UserProfile, GPO, GPO Scripts, Pre Shell (none when the logon event was not found).
struct O1SessionLogonInfo {
    QString domainName;   // lower-cased; the domain's DNS name once it is looked up
    QString userName;     // lower-cased
    int sessionID = 0;
    QDateTime logonTime;
    QList<LogonPhaseRecord> logonPhases;
};

// One logon-analysis batch, by the UTC milliseconds at which each logon was notified.
using TimestampedSessionLogonInfoMap = QMap<qlonglong, O1SessionLogonInfo>;
Q_DECLARE_METATYPE(O1SessionLogonInfo)
