#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

// One frame of the command channel, in both directions: header lines "Name:value" in the
// order of their names, then, when there is a body, two line feeds and the compact JSON
// body.
struct WSMessage {
    QMap<QString, QString> headers;
    QString body;
};

// A request with a fresh "Message-Id" (a random UUID, lowercase, without braces).
WSMessage createWSRequestMessage(const QString &name);

void setWSMessageHeader(WSMessage &message, const QString &name, const QString &value);
// An absent header reads as the empty text, and is added with that value.
QString getWSMessageHeader(WSMessage &message, const QString &name);
void setWSMessageBody(WSMessage &message, const QString &body);
QString getWSMessageBody(const WSMessage &message);

QString serializeWSMessage(const WSMessage &message);
// Reads any text: the headers are the lines before the last pair of line feeds that are
// one name, one colon and a value; the body is the rest, that pair included, so readers
// parse it as JSON. Without such a pair the body is left as it was. Always true.
bool parseWSMessage(WSMessage &message, const QString &text);

// The server's bodies are read leniently: what is not a JSON object reads as an empty one.
QJsonObject wsBodyObject(const QString &body);
// A whole number within the range of int, else 0.
int wsBodyInt(const QJsonObject &object, const QString &key);
// True only for the JSON value true.
bool wsBodyTrue(const QJsonObject &object, const QString &key);
// A member counts only when it is there and not null.
bool wsBodyPresent(const QJsonObject &object, const QString &key);
QString wsBodyCompact(const QJsonObject &object);
