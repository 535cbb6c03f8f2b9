#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace devcontrol {

// One message of the command channel: header lines "Name:value", in the order of their
// names, then, when there is a body, a blank line and the compact JSON body.
class ChannelFrame {
public:
    QMap<QString, QString> headers;
    QString body;

    // A request with a fresh "Message-Id".
    static ChannelFrame request(const QString &name, const QJsonObject &body = {});
    // The answer to a received request: same "Message-Id" and "Message-Name".
    static ChannelFrame responseTo(const ChannelFrame &request, const QJsonObject &body = {});
    // Lenient: lines without a name and colon are skipped; the body loses the line feeds
    // that separate it from the headers.
    static ChannelFrame parse(const QString &text);

    QString toText() const;
    QString header(const QString &name) const { return headers.value(name); }
    QString messageId() const { return header(QStringLiteral("Message-Id")); }
    QString messageName() const { return header(QStringLiteral("Message-Name")); }
    QString messageType() const { return header(QStringLiteral("Message-Type")); }
};

}  // namespace devcontrol
