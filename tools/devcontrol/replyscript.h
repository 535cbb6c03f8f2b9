#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

namespace devcontrol {

// The control server's answers by request name ("agentAPIType") or, for bodies without
// one, by request path. Entries come from replies.json, which is read again whenever it
// changes, and from the owner in process, which wins over the file.
//
// An entry is an object with the reply's own members ("status", "error_code",
// "error_message", "response") beside optional controls:
//   "httpStatus"  HTTP status (200)
//   "retryAfter"  value of a "Retry-After" header (text or number)
//   "delayMs"     wait before answering
//   "drop"        true: close the connection without an answer
//   "rawBody"     text sent as the body in place of JSON
// or an array of such objects, used one per request in order, the last one repeating.
class ReplyScript {
public:
    struct Reply {
        int httpStatus = 200;
        QByteArray retryAfter;    // empty: no header
        int delayMs = 0;
        bool drop = false;
        bool raw = false;
        QByteArray rawBody;
        QJsonObject body;         // when !raw
    };

    void setFile(const QString &path);
    void set(const QString &key, const QJsonValue &entry);   // null or undefined removes
    void clear();

    // Advances the position of a sequence entry.
    Reply replyFor(const QString &name, const QString &path);

    static QJsonObject successReply(const QJsonObject &response = {});
    static QJsonObject failureReply(const QString &errorCode, const QString &errorMessage);
    // What a request gets that no script mentions.
    static QJsonObject builtInReply(const QString &name);

private:
    void reloadIfChanged();
    Reply resolve(const QString &name, const QJsonValue &entry);

    QString m_path;
    bool m_fileSeen = false;
    QDateTime m_fileTime;
    qint64 m_fileSize = -1;
    QJsonObject m_fileScript;
    QJsonObject m_localScript;
    QHash<QString, int> m_positions;
};

}  // namespace devcontrol
