#include "replyscript.h"

#include "httpconnection.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace devcontrol {

namespace {

const QString HttpStatusKey = QStringLiteral("httpStatus");
const QString RetryAfterKey = QStringLiteral("retryAfter");
const QString DelayKey = QStringLiteral("delayMs");
const QString DropKey = QStringLiteral("drop");
const QString RawBodyKey = QStringLiteral("rawBody");

}  // namespace

void ReplyScript::setFile(const QString &path)
{
    m_path = path;
    m_fileSeen = false;
    m_fileTime = {};
    m_fileSize = -1;
    m_fileScript = {};
    m_positions.clear();
}

void ReplyScript::set(const QString &key, const QJsonValue &entry)
{
    if (entry.isNull() || entry.isUndefined())
        m_localScript.remove(key);
    else
        m_localScript.insert(key, entry);
    m_positions.remove(key);
}

void ReplyScript::clear()
{
    m_localScript = {};
    m_positions.clear();
}

void ReplyScript::reloadIfChanged()
{
    if (m_path.isEmpty())
        return;
    const QFileInfo info(m_path);
    const bool exists = info.exists();
    if (exists == m_fileSeen && (!exists || (info.lastModified() == m_fileTime && info.size() == m_fileSize)))
        return;
    m_fileSeen = exists;
    m_fileTime = exists ? info.lastModified() : QDateTime();
    m_fileSize = exists ? info.size() : -1;
    m_positions.clear();
    if (!exists) {
        m_fileScript = {};
        return;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("velmora-devcontrol: cannot read %s: %s", qPrintable(m_path), qPrintable(file.errorString()));
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        // A half-saved edit keeps the last good script until the file is fixed.
        qWarning("velmora-devcontrol: %s is not a JSON object (%s); keeping the previous replies",
                 qPrintable(m_path), qPrintable(error.errorString()));
        return;
    }
    m_fileScript = document.object();
}

ReplyScript::Reply ReplyScript::replyFor(const QString &name, const QString &path)
{
    reloadIfChanged();
    for (const QString &key : {name, path}) {
        if (key.isEmpty())
            continue;
        QJsonValue entry = m_localScript.value(key);
        if (entry.isUndefined())
            entry = m_fileScript.value(key);
        if (entry.isUndefined())
            continue;
        if (entry.isArray()) {
            const QJsonArray sequence = entry.toArray();
            if (sequence.isEmpty())
                continue;
            int &position = m_positions[key];
            entry = sequence.at(qMin(position, int(sequence.size()) - 1));
            if (position < sequence.size())
                ++position;
        }
        return resolve(name, entry);
    }
    return resolve(name, QJsonObject());
}

ReplyScript::Reply ReplyScript::resolve(const QString &name, const QJsonValue &entryValue)
{
    Reply reply;
    QJsonObject entry = entryValue.toObject();
    const int status = entry.value(HttpStatusKey).toInt(200);
    reply.httpStatus = (status >= 100 && status <= 599) ? status : 200;
    const QJsonValue retryAfter = entry.value(RetryAfterKey);
    if (retryAfter.isString())
        reply.retryAfter = retryAfter.toString().toUtf8();
    else if (retryAfter.isDouble())
        reply.retryAfter = QByteArray::number(qint64(retryAfter.toDouble()));
    reply.delayMs = qMax(0, entry.value(DelayKey).toInt());
    reply.drop = entry.value(DropKey).toBool();
    if (entry.value(RawBodyKey).isString()) {
        reply.raw = true;
        reply.rawBody = entry.value(RawBodyKey).toString().toUtf8();
    }
    for (const QString &key : {HttpStatusKey, RetryAfterKey, DelayKey, DropKey, RawBodyKey})
        entry.remove(key);
    if (!entry.isEmpty())
        reply.body = entry;
    else if (reply.httpStatus >= 200 && reply.httpStatus < 300)
        reply.body = builtInReply(name);
    else
        reply.body = failureReply(QString::number(reply.httpStatus),
                                  QString::fromLatin1(HttpConnection::reasonPhrase(reply.httpStatus)));
    return reply;
}

QJsonObject ReplyScript::successReply(const QJsonObject &response)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("Success")},
                       {QStringLiteral("error_code"), QString()},
                       {QStringLiteral("error_message"), QString()},
                       {QStringLiteral("response"), response}};
}

QJsonObject ReplyScript::failureReply(const QString &errorCode, const QString &errorMessage)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("Failure")},
                       {QStringLiteral("error_code"), errorCode},
                       {QStringLiteral("error_message"), errorMessage},
                       {QStringLiteral("response"), QJsonObject()}};
}

QJsonObject ReplyScript::builtInReply(const QString &name)
{
    Q_UNUSED(name)
    // Requests whose callers read members of "response" get their defaults here as the
    // server learns them.
    return successReply();
}

}  // namespace devcontrol
