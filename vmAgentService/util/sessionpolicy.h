#pragma once

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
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
