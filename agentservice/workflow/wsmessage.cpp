/*
 * Converts command-channel frames between text and WSMessage and picks typed values out of their
 * JSON bodies. Incoming text passes through parseWSMessage, wsBodyObject makes an object of the
 * body, and the wsBody readers fall back to 0 or false where a member does not fit. For sending,
 * wsBodyCompact makes a body that serializeWSMessage places after the headers.
 */
#include "workflow/wsmessage.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <QUuid>

#include <cmath>
#include <limits>

namespace {

const QString MessageIdHeader = QStringLiteral("Message-Id");
const QString MessageNameHeader = QStringLiteral("Message-Name");
const QString MessageTypeHeader = QStringLiteral("Message-Type");

}  // namespace

WSMessage createWSRequestMessage(const QString &name)
{
    WSMessage message;
    message.headers.insert(MessageIdHeader, QUuid::createUuid().toString(QUuid::WithoutBraces));
    message.headers.insert(MessageNameHeader, name);
    message.headers.insert(MessageTypeHeader, QStringLiteral("Request"));
    return message;
}

void setWSMessageHeader(WSMessage &message, const QString &name, const QString &value)
{
    message.headers.insert(name, value);
}

QString getWSMessageHeader(WSMessage &message, const QString &name)
{
    return message.headers[name];
}

void setWSMessageBody(WSMessage &message, const QString &body)
{
    message.body = body;
}

QString getWSMessageBody(const WSMessage &message)
{
    return message.body;
}

QString serializeWSMessage(const WSMessage &message)
{
    QString text;
    for (auto it = message.headers.cbegin(); it != message.headers.cend(); ++it) {
        text += it.key();
        text += QLatin1Char(':');
        text += it.value();
        text += QLatin1Char('\n');
    }
    if (!message.body.isEmpty()) {
        text += QStringLiteral("\n\n");
        text += message.body;
    }
    return text;
}

bool parseWSMessage(WSMessage &message, const QString &text)
{
    // A header line ends in a line feed and serializeWSMessage adds two more, so "A:1" with body
    // "{}" reads "A:1\n\n\n{}". The last pair is at index 4: the head is "A:1\n", the body
    // "\n\n{}". Compact JSON escapes line feeds, so it brings no later pair.
    const qsizetype separator = text.lastIndexOf(QStringLiteral("\n\n"));
    const QString head = separator < 0 ? text : text.left(separator);
    const QStringList lines = head.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList parts = line.split(QLatin1Char(':'));
        // "T:10:30" splits into three parts and is dropped. Headers already in the message stay
        // unless a line here has their name.
        if (parts.size() == 2 && !parts.at(0).isEmpty())
            message.headers.insert(parts.at(0), parts.at(1));
    }
    if (separator >= 0)
        message.body = text.mid(separator);
    return true;
}

QJsonObject wsBodyObject(const QString &body)
{
    return QJsonDocument::fromJson(body.toUtf8()).object();
}

int wsBodyInt(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // 2.5 fails the floor test and 3000000000 the upper bound. Both must be stopped before the
    // cast, which is undefined outside int's range.
    if (std::floor(number) != number || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return 0;
    return int(number);
}

bool wsBodyTrue(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

bool wsBodyPresent(const QJsonObject &object, const QString &key)
{
    // A missing key yields Undefined, for which isNull() is false, so contains() is needed too.
    return object.contains(key) && !object.value(key).isNull();
}

QString wsBodyCompact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
