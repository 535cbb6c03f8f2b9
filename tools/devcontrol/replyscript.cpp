/*
 * Chooses the answer the control server gives to one request. The public entry is replyFor, which
 * first lets reloadIfChanged refresh the file's entries, then looks for an entry by key and passes
 * it to resolve, which separates the controls from the members of the reply itself. Entries set in
 * process shadow those of the file under the same key, and both share one table of sequence
 * positions, so a change of source also restarts sequences. A request without an entry takes the
 * same path with an empty object and ends at the built-in reply.
 */
#include "replyscript.h"

#include "httpconnection.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace devcontrol {

namespace {

const QString HttpStatusKey = QStringLiteral("httpStatus");
const QString RetryAfterKey = QStringLiteral("retryAfter");
const QString DelayKey = QStringLiteral("delayMs");
const QString HoldKey = QStringLiteral("hold");
const QString DropKey = QStringLiteral("drop");
const QString RawBodyKey = QStringLiteral("rawBody");
const QString HeadersKey = QStringLiteral("headers");
const QString DropAfterKey = QStringLiteral("dropAfterBytes");
const QString BodyBase64Key = QStringLiteral("bodyBase64");
const QString BodyFileKey = QStringLiteral("bodyFile");
const QStringList FramingHeaders{QStringLiteral("Content-Length"), QStringLiteral("Connection"),
                                 QStringLiteral("Transfer-Encoding")};

// A JSON number as a count; beyond what a double holds exactly is no count anyone means.
qint64 wholeNumber(const QJsonValue &value)
{
    // The clamp comes before the cast because converting a double outside the range of qint64 is
    // undefined: 1e300 becomes 9007199254740992. Fractions are cut, so 2.7 gives 2, and a value
    // that is no number gives 0.
    constexpr double Largest = 9007199254740992.0;   // 2^53
    return qint64(qBound(-Largest, value.toDouble(), Largest));
}

// Text or a number, as "retryAfter" takes it; anything else is null.
QByteArray headerText(const QJsonValue &value)
{
    // The text "5" and the number 5 give the same bytes. For "retryAfter" the null result of a
    // boolean or an object means that no header is wanted.
    if (value.isString())
        return value.toString().toUtf8();
    if (value.isDouble())
        return QByteArray::number(wholeNumber(value));
    return {};
}

bool isToken(const QString &name)
{
    // Characters HTTP does not allow in a header name. Together with the range test below,
    // "X-Test" passes while "X Test", "X:Test" and any name with a non-ASCII letter fail.
    static const QString Separators = QStringLiteral("()<>@,;:\\\"/[]?={} \t");
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || Separators.contains(c))
            return false;
    }
    return true;
}

}  // namespace

// Clearing m_fileSeen is what makes the next request read the new file, whatever its time and
// size. In-process entries stay, but their sequences start over too, since the positions are
// shared. With an empty path no file is consulted and the file script stays empty.
void ReplyScript::setFile(const QString &path)
{
    m_path = path;
    m_fileSeen = false;
    m_fileTimeNs = 0;
    m_fileSize = -1;
    m_unreadWarned = false;
    m_fileScript = {};
    m_positions.clear();
}

void ReplyScript::set(const QString &key, const QJsonValue &entry)
{
    // Removing the entry uncovers the one the file may hold under the same key.
    if (entry.isNull() || entry.isUndefined())
        m_localScript.remove(key);
    else
        m_localScript.insert(key, entry);
    // A sequence set again, even an identical one, starts at its first element.
    m_positions.remove(key);
}

void ReplyScript::clear()
{
    // Entries of the file are kept and answer again for the keys that were shadowed, from the
    // start of their sequences.
    m_localScript = {};
    m_positions.clear();
}

void ReplyScript::reloadIfChanged()
{
    if (m_path.isEmpty())
        return;
    // Only "not found" removes the script: a look or a read that fails keeps the replies
    // as they are, and the next request looks again.
    const auto notRead = [this](const QString &why) {
        if (!m_unreadWarned)
            qWarning("velmora-devcontrol: cannot read %s: %s; keeping the previous replies", qPrintable(m_path),
                     qPrintable(why));
        m_unreadWarned = true;
    };
    struct stat st {};
    if (::stat(QFile::encodeName(m_path).constData(), &st) != 0) {
        // Saved at once, since later library calls may overwrite errno.
        const int code = errno;
        // ENOTDIR means that a part of the path is not a directory, so the file cannot exist
        // either. Other codes, such as EACCES, say nothing about whether it exists.
        if (code != ENOENT && code != ENOTDIR) {
            notRead(QString::fromLocal8Bit(::strerror(code)));
            return;
        }
        m_unreadWarned = false;
        // Done just once per disappearance. Without this test each request made while the file is
        // absent would clear the positions, and an in-process sequence would repeat its first
        // element forever.
        if (m_fileSeen) {
            m_fileSeen = false;
            m_fileTimeNs = 0;
            m_fileSize = -1;
            m_positions.clear();
            m_fileScript = {};
        }
        return;
    }
    // Nanoseconds since the epoch, which fit a qint64: 1700000000 s and 5 ns give
    // 1700000000000000005. The size is compared as well, to catch an edit that leaves the time
    // unchanged.
    const qint64 timeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const qint64 size = qint64(st.st_size);
    if (m_fileSeen && timeNs == m_fileTimeNs && size == m_fileSize) {
        m_unreadWarned = false;
        return;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        notRead(file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    // readAll returns what it got even when it fails midway, so the error state has to be asked
    // before the bytes are used. The stored time and size are still the old ones here, which makes
    // the next request try again.
    if (file.error() != QFileDevice::NoError) {
        notRead(file.errorString());
        return;
    }
    m_unreadWarned = false;
    // Recorded before parsing, so a file that holds no object is warned about once and parsed
    // again only after it changes. Time and size were taken before the read: an edit that lands in
    // between differs from them at the next request and is read then.
    m_fileSeen = true;
    m_fileTimeNs = timeNs;
    m_fileSize = size;
    m_positions.clear();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (!document.isObject()) {
        // A half-saved edit keeps the last good script until the file is fixed.
        qWarning("velmora-devcontrol: %s is not a JSON object (%s); keeping the previous replies",
                 qPrintable(m_path), qPrintable(error.errorString()));
        return;
    }
    m_fileScript = document.object();
}

// The order is name in process, name in the file, path in process, path in the file. An entry of
// the file under the name therefore beats an in-process entry under the path.
ReplyScript::Reply ReplyScript::replyFor(const QString &name, const QString &path)
{
    reloadIfChanged();
    for (const QString &key : {name, path}) {
        if (key.isEmpty())
            continue;
        QJsonValue entry = m_localScript.value(key);
        // Undefined means that the key is missing. A JSON null in the file is a present entry: it
        // resolves like an empty object and counts as scripted.
        if (entry.isUndefined())
            entry = m_fileScript.value(key);
        if (entry.isUndefined())
            continue;
        if (entry.isArray()) {
            const QJsonArray sequence = entry.toArray();
            // An empty array in process still hides the file's entry for this key; the search goes
            // on with the path.
            if (sequence.isEmpty())
                continue;
            // A new key starts at 0. With three elements the requests get indexes 0, 1, 2, 2 and
            // so on; the position stops at 3, the size, so it cannot overflow.
            int &position = m_positions[key];
            entry = sequence.at(qMin(position, int(sequence.size()) - 1));
            if (position < sequence.size())
                ++position;
        }
        // The name is passed even when the path matched, because it selects the built-in reply if
        // the entry has only controls.
        Reply reply = resolve(name, entry);
        reply.scripted = true;
        return reply;
    }
    return resolve(name, QJsonObject());
}

// Fills the reply as far as it can even when the entry is wrong; error then tells the caller, and
// a later error replaces an earlier one. An entry that is no object acts as an empty one.
ReplyScript::Reply ReplyScript::resolve(const QString &name, const QJsonValue &entryValue)
{
    Reply reply;
    QJsonObject entry = entryValue.toObject();
    // Text such as "404" is no number and gives 200, as do numbers outside the range, such as 99
    // or 600.
    const int status = entry.value(HttpStatusKey).toInt(200);
    reply.httpStatus = (status >= 100 && status <= 599) ? status : 200;
    const QJsonValue retryAfter = entry.value(RetryAfterKey);
    reply.retryAfter = headerText(retryAfter);
    if (entry.contains(HeadersKey) && !entry.value(HeadersKey).isObject())
        reply.error = QStringLiteral("\"headers\" needs an object of names and values");
    const QJsonObject headers = entry.value(HeadersKey).toObject();
    // Stops at the first bad header; those before it in key order stay in the reply.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        const QString value = QString::fromUtf8(headerText(it.value()));
        // A line break would end the header and start whatever followed it.
        if (!isToken(it.key()) || (!it.value().isString() && !it.value().isDouble())
            || value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n'))) {
            reply.error = QStringLiteral("header \"%1\" needs a token as name and one line of text as value")
                              .arg(it.key());
            break;
        }
        // The connection frames the body itself; a second opinion would corrupt the stream.
        if (FramingHeaders.contains(it.key(), Qt::CaseInsensitive)) {
            reply.error = QStringLiteral("header \"%1\" is set by the server").arg(it.key());
            break;
        }
        reply.headers.append(qMakePair(it.key(), value));
    }
    // A negative delay becomes 0, as does one that is missing or not a number.
    reply.delayMs = qMax(0, entry.value(DelayKey).toInt());
    if (entry.contains(HoldKey)) {
        reply.hold = entry.value(HoldKey).toString();
        if (reply.hold.isEmpty())
            reply.error = QStringLiteral("\"hold\" needs a name to release the answer by");
    }
    reply.drop = entry.value(DropKey).toBool();
    const QJsonValue dropAfter = entry.value(DropAfterKey);
    // 0 is a real limit, under which no byte of the body is sent, and -5 is raised to it. A value
    // that is no number leaves -1, the whole body.
    if (dropAfter.isDouble())
        reply.dropAfterBytes = qMax(qint64(0), wholeNumber(dropAfter));
    // The three body controls are tried in this order and the first usable one wins. A "rawBody"
    // that is not text is passed over rather than reported.
    if (entry.value(RawBodyKey).isString()) {
        reply.bodyKind = Reply::Body::Text;
        reply.rawBody = entry.value(RawBodyKey).toString().toUtf8();
    } else if (entry.contains(BodyBase64Key)) {
        const auto decoded = QByteArray::fromBase64Encoding(entry.value(BodyBase64Key).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        // A value that is not text would turn into an empty string and decode without error, so
        // its type is checked as well.
        if (!entry.value(BodyBase64Key).isString() || !decoded)
            reply.error = QStringLiteral("\"bodyBase64\" is not Base64 text");
        reply.bodyKind = Reply::Body::Bytes;
        reply.rawBody = decoded.decoded;
    } else if (entry.contains(BodyFileKey)) {
        const QString file = entry.value(BodyFileKey).toString();
        if (file.isEmpty())
            reply.error = QStringLiteral("\"bodyFile\" needs the name of a file");
        reply.bodyKind = Reply::Body::File;
        reply.rawBody = file.toUtf8();
    }
    // What remains after this are the reply's own members. They must go, or an entry of nothing
    // but {"delayMs": 500} would be sent as the JSON body instead of delaying the usual reply.
    for (const QString &key : {HttpStatusKey, RetryAfterKey, HeadersKey, DelayKey, HoldKey, DropKey, DropAfterKey,
                               RawBodyKey, BodyBase64Key, BodyFileKey})
        entry.remove(key);
    // A body from one of the three controls wins over reply members in the same entry, which are
    // ignored.
    if (reply.bodyKind != Reply::Body::Default)
        return reply;
    // Reply members are sent exactly as written, with nothing added. An entry {"httpStatus": 503}
    // has none, so it gets a failure reply with error_code "503" and the reason phrase as its
    // message.
    if (!entry.isEmpty()) {
        reply.bodyKind = Reply::Body::Json;
        reply.body = entry;
    } else if (reply.httpStatus >= 200 && reply.httpStatus < 300) {
        reply.body = builtInReply(name);
    } else {
        reply.body = failureReply(QString::number(reply.httpStatus),
                                  QString::fromLatin1(HttpConnection::reasonPhrase(reply.httpStatus)));
    }
    return reply;
}

QJsonObject ReplyScript::successReply(const QJsonObject &response)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("Success")},
                       {QStringLiteral("error_code"), QString()},
                       {QStringLiteral("error_message"), QString()},
                       {QStringLiteral("response"), response}};
}

// Carries an empty "response" object, so both outcomes have the same four members.
QJsonObject ReplyScript::failureReply(const QString &errorCode, const QString &errorMessage)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("Failure")},
                       {QStringLiteral("error_code"), errorCode},
                       {QStringLiteral("error_message"), errorMessage},
                       {QStringLiteral("response"), QJsonObject()}};
}

QJsonObject ReplyScript::builtInReply(const QString &name)
{
    // Requests whose callers read members of "response" get their defaults here as the
    // server learns them.
    const auto freshKey = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
    // The key is generated anew at each call, so two registrations never share one.
    if (name == QLatin1String("AgentAPIRegisterTemplate") || name == QLatin1String("AgentAPIRegisterTemplateWithToken"))
        return successReply({{QStringLiteral("templateRegKey"), freshKey()}});
    if (name == QLatin1String("AgentAPIRegisterVM") || name == QLatin1String("AgentAPIRegisterVMWithToken")
        || name == QLatin1String("AgentAPIRegisterMigratedVMWithToken")) {
        return successReply({{QStringLiteral("vmRegKey"), freshKey()},
                             {QStringLiteral("vmName"), QStringLiteral("devcontrol-vm")},
                             {QStringLiteral("nonPersistent"), false},
                             {QStringLiteral("isTemplate"), false}});
    }
    if (name == QLatin1String("AgentAPIPresignedUrl")) {
        // The agent reads the outcome and the address inside "response".
        return successReply({{QStringLiteral("status"), QStringLiteral("Success")},
                             {QStringLiteral("url"), QStringLiteral("{WSURL}")}});
    }
    if (name == QLatin1String("AgentAPIUpdateInformation")) {
        // One endpoint per kind of data, all on this server; a POST there is answered
        // like any request without a script.
        QJsonArray endpoints;
        // Each kind becomes an object of its own with a single member, such as "perfData" with
        // "{BASE}endpoints/v1/perfData". The braces stay in the text; nothing in this class
        // replaces them.
        for (const char *kind : {"perfData", "sessionData", "rusageData", "gpuData", "patchesData", "connectionData"}) {
            const QString key = QLatin1String(kind);
            endpoints.append(QJsonObject{{key, QStringLiteral("{BASE}endpoints/v1/") + key}});
        }
        // The agent appends the payload type to it, so a data collection goes to the
        // same path as one derived from "perfData": endpoints/v1/dataType/<type>.
        endpoints.append(QJsonObject{{QStringLiteral("genericData"), QStringLiteral("{BASE}endpoints/v1/dataType/")}});
        return successReply({{QStringLiteral("service-endpoints"), endpoints}});
    }
    return successReply();
}

// Overwrites *body in both cases, so the pointer must be valid and nothing already stored there
// survives a false result.
bool ReplyScript::builtInChannelAnswer(const QString &name, QJsonObject *body)
{
    // No upgrade is on offer unless a script names one.
    if (name == QLatin1String("GetUpgradeURL")) {
        *body = {{QStringLiteral("upgradeURL"), QString()}};
        return true;
    }
    *body = {};
    return false;
}

}  // namespace devcontrol
