/*
 * Builds, writes and reads the text messages of the command channel. request and responseTo fill a
 * frame's header map and keep the body as compact JSON text; toText joins both into one string,
 * and parse splits such a string again. The body stays plain text here, so parse accepts one that
 * is not JSON.
 */
#include "channelframe.h"

#include <QJsonDocument>
#include <QUuid>

namespace devcontrol {

namespace {

QString compact(const QJsonObject &body)
{
    // An empty object becomes an empty string rather than "{}", so toText adds neither separator
    // nor body.
    if (body.isEmpty())
        return {};
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

}  // namespace

ChannelFrame ChannelFrame::request(const QString &name, const QJsonObject &body)
{
    ChannelFrame frame;
    frame.headers.insert(QStringLiteral("Message-Id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    frame.headers.insert(QStringLiteral("Message-Name"), name);
    frame.headers.insert(QStringLiteral("Message-Type"), QStringLiteral("Request"));
    frame.body = compact(body);
    return frame;
}

ChannelFrame ChannelFrame::responseTo(const ChannelFrame &request, const QJsonObject &body)
{
    ChannelFrame frame;
    frame.headers.insert(QStringLiteral("Message-Id"), request.messageId());
    frame.headers.insert(QStringLiteral("Message-Name"), request.messageName());
    frame.headers.insert(QStringLiteral("Message-Type"), QStringLiteral("Response"));
    frame.body = compact(body);
    return frame;
}

ChannelFrame ChannelFrame::parse(const QString &text)
{
    ChannelFrame frame;
    const qsizetype separator = text.indexOf(QStringLiteral("\n\n"));
    const QString head = separator < 0 ? text : text.left(separator);
    if (separator >= 0) {
        qsizetype start = separator;
        // toText puts three line feeds before a body, one ending the last header and two more: in
        // "A:1\n\n\n{}" the separator is 3 and the body starts at 6.
        while (start < text.size() && text.at(start) == QLatin1Char('\n'))
            ++start;
        frame.body = text.mid(start);
    }
    const QStringList lines = head.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // Only the first colon splits, so "A:b:c" gives the value "b:c"; a repeated name keeps its
        // last value.
        if (colon > 0)
            frame.headers.insert(line.left(colon), line.mid(colon + 1));
    }
    return frame;
}

QString ChannelFrame::toText() const
{
    QString text;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        text += it.key() + QLatin1Char(':') + it.value() + QLatin1Char('\n');
    if (!body.isEmpty())
        text += QStringLiteral("\n\n") + body;
    return text;
}

}  // namespace devcontrol
