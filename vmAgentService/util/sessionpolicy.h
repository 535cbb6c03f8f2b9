#pragma once

#include "o1log.h"

#include "vplat/timescale.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <climits>

class O1SettingsStore;

// The fingerprint by which the session-policy managers tell a changed policy: the
// lower-case hex MD5 of the policy's indented JSON text.
inline QString policyHash(const QJsonObject &policy)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(policy).toJson(QJsonDocument::Indented), QCryptographicHash::Md5)
            .toHex());
}

// Durations computed in 64 bits, held where an int is (seconds, a timer's milliseconds):
// a policy's large value saturates rather than wraps.
inline int saturatedInt(qint64 value)
{
    return int(std::clamp<qint64>(value, INT_MIN, INT_MAX));
}

// The policy's fingerprint, logged after the text naming the policy with the one applied
// last.
inline QString loggedPolicyHash(const QJsonObject &policy, const QString &storedHash, const char *infoText)
{
    const QString hash = policyHash(policy);
    logDebug(0).noquote() << QString::fromLatin1(infoText) + QStringLiteral(" current hash {") << hash
                          << "} Stored hash {" << storedHash << "}";
    return hash;
}

// A policy key counts when it exists and is not null; a value of another type reads as an
// empty text or 0.
inline QString sessionPolicyText(const QJsonObject &policy, const QString &key, const QString &absent = QString())
{
    const QJsonValue value = policy.value(key);
    return value.isUndefined() || value.isNull() ? absent : value.toString();
}

inline int sessionPolicyInt(const QJsonObject &policy, const QString &key, int absent = 0)
{
    const QJsonValue value = policy.value(key);
    return value.isUndefined() || value.isNull() ? absent : value.toInt();
}

// A policy's minutes in seconds, without overflow.
inline int policyMinutesInSeconds(const QJsonObject &policy, const QString &key, int absentMinutes = 0)
{
    return saturatedInt(qint64(sessionPolicyInt(policy, key, absentMinutes)) * 60);
}

// What a timer can run for a span of the policy's time line: scaled, never negative.
inline int scaledTimerMs(qint64 unscaledMs)
{
    return std::max(0, saturatedInt(vplat::scaledMs(unscaledMs)));
}

// The store the session-policy managers keep their state in across a maintenance restart;
// a damaged file is set aside and the store starts empty. false when the file is there but
// cannot be read for now (a closed vault, an entry or file that did not read): the store
// then holds nothing of it and writes nothing over it, and a later read may take it.
bool openPauseResumeStore(O1SettingsStore &store);

// The session ids under the key, as an object to store (logged after the text); empty for
// no ids.
QJsonObject shownIdsObject(const QString &key, const QList<int> &ids, const char *logText);

// The session ids a store holds under the key (the stored text logged after logText).
QList<int> readShownIds(O1SettingsStore &store, const QString &key, const char *logText);
