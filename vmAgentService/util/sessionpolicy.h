#pragma once

#include "o1log.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <climits>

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
