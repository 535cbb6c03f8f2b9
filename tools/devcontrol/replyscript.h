#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace devcontrol {

// The control server's answers by request name ("agentAPIType") or, for bodies without
// one, by request path; GET requests by path only. Entries come from replies.json, which
// is read again whenever it changes, and from the owner in process, which wins over the
// file. Only a file that is not there has no entries: one whose look or read fails keeps
// those it gave last, and is tried again at the next request.
//
// An entry is an object with the reply's own members ("status", "error_code",
// "error_message", "response") beside optional controls:
//   "httpStatus"      HTTP status (200)
//   "retryAfter"      value of a "Retry-After" header (text or number)
//   "headers"         further response headers, name -> text or number
//   "delayMs"         wait before answering
//   "hold"            a name: the answer waits until the owner releases that name (then
//                     "delayMs", if set), as long as its connection lasts
//   "drop"            true: close the connection without an answer
//   "dropAfterBytes"  announce the whole body, send this many bytes of it, then close
//   "rawBody"         text sent as the body in place of JSON
//   "bodyBase64"      bytes sent as the body, Base64-encoded
//   "bodyFile"        name of a file in the server's folder whose bytes are the body
// or an array of such objects, used one per request in order, the last one repeating.
class ReplyScript {
public:
    struct Reply {
        enum class Body {
            Json,      // body
            Default,   // body, made up by the server: the entry had no reply members
            Text,      // rawBody, UTF-8 with placeholders
            Bytes,     // rawBody, sent as it is
            File,      // rawBody holds the file's name
        };

        bool scripted = false;    // an entry of the script answered
        int httpStatus = 200;
        QByteArray retryAfter;    // empty: no header
        QList<QPair<QString, QString>> headers;   // values may hold placeholders
        int delayMs = 0;
        QString hold;             // empty: answered without waiting for a release
        bool drop = false;
        qint64 dropAfterBytes = -1;   // negative: the whole body
        Body bodyKind = Body::Default;
        QByteArray rawBody;
        QJsonObject body;         // Json and Default
        QString error;            // the entry cannot be answered as written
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
    // The body of the answer to an agent's channel request that no script mentions; false
    // for requests the server answers only when scripted.
    static bool builtInChannelAnswer(const QString &name, QJsonObject *body);

private:
    void reloadIfChanged();
    Reply resolve(const QString &name, const QJsonValue &entry);

    QString m_path;
    // The version of the file m_fileScript was last taken from (or found no object in).
    bool m_fileSeen = false;
    qint64 m_fileTimeNs = 0;
    qint64 m_fileSize = -1;
    // A failed look or read was reported; the next is reported once one answered.
    bool m_unreadWarned = false;
    QJsonObject m_fileScript;
    QJsonObject m_localScript;
    QHash<QString, int> m_positions;
};

}  // namespace devcontrol
