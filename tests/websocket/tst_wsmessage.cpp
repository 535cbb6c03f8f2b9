/*
 * Checks the text form of WebSocket messages by building them, serializing them and parsing the
 * result. The writing test compares exact text and then reads one message back, while the reading
 * test runs once for each row its data function supplies and compares both headers and body. The
 * last two tests cover changes to the message itself: a header lookup that adds an entry, and a
 * parse that leaves an existing body alone.
 */
#include "testregistry.h"

#include "workflow/wsmessage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using Headers = QMap<QString, QString>;
// The alias keeps the comma between the map's template arguments out of the macro, where it would
// split the argument in two. The declaration lets the test table store the map as a column.
Q_DECLARE_METATYPE(Headers)

class TstWSMessage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What the agent writes: three header lines in name order, and only with a body the
    // two line feeds before it.
    void writing()
    {
        // The id differs from run to run, so its shape is checked first and the value is then
        // inserted into the expected text.
        WSMessage ready = createWSRequestMessage(QStringLiteral("Ready"));
        const QString id = getWSMessageHeader(ready, QStringLiteral("Message-Id"));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch());
        QCOMPARE(serializeWSMessage(ready),
                 QStringLiteral("Message-Id:%1\nMessage-Name:Ready\nMessage-Type:Request\n").arg(id));

        WSMessage info = createWSRequestMessage(QStringLiteral("AgentInfo"));
        const QString body = QStringLiteral(R"({"agentVersion":"1","hostName":"h","ipAddress":"10.0.0.5"})");
        setWSMessageBody(info, body);
        const QString infoId = getWSMessageHeader(info, QStringLiteral("Message-Id"));
        QVERIFY(infoId != id);
        // Three line feeds stand before the body: the first ends the Message-Type line, the other
        // two are the separator.
        QCOMPARE(serializeWSMessage(info),
                 QStringLiteral("Message-Id:%1\nMessage-Name:AgentInfo\nMessage-Type:Request\n\n\n%2").arg(infoId, body));

        // A response takes the request's identity.
        WSMessage response = createWSRequestMessage(QStringLiteral("TakeSessionAction"));
        // Setting a header that is already there replaces its value, so the text still has three
        // lines.
        setWSMessageHeader(response, QStringLiteral("Message-Type"), QStringLiteral("Response"));
        setWSMessageHeader(response, QStringLiteral("Message-Id"), id);
        QCOMPARE(serializeWSMessage(response),
                 QStringLiteral("Message-Id:%1\nMessage-Name:TakeSessionAction\nMessage-Type:Response\n").arg(id));

        // Reading back what was written: the same headers, the body behind its two line feeds.
        WSMessage read;
        QVERIFY(parseWSMessage(read, serializeWSMessage(info)));
        QCOMPARE(read.headers, info.headers);
        // Parsing leaves the separator in the body, so the body read is two characters longer than
        // the one set.
        QCOMPARE(getWSMessageBody(read), QStringLiteral("\n\n") + body);
        // JSON allows leading whitespace, so the body can be parsed without removing those line
        // feeds.
        QCOMPARE(QJsonDocument::fromJson(read.body.toUtf8()).object(),
                 QJsonDocument::fromJson(body.toUtf8()).object());
    }

    void reading_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QString>("body");

        QTest::newRow("headers only") << QStringLiteral("Message-Name:Ping\nMessage-Type:Request\n")
                                      << Headers{{"Message-Name", "Ping"}, {"Message-Type", "Request"}} << QString();
        // A header line must hold exactly one colon. Url has two and Time has two, so only
        // Message-Name remains.
        QTest::newRow("value with a colon is dropped")
            << QStringLiteral("Message-Name:X\nUrl:https://h:443/\nTime:10:30\n") << Headers{{"Message-Name", "X"}}
            << QString();
        QTest::newRow("line starting with its colon is dropped") << QStringLiteral(":value\nA:1") << Headers{{"A", "1"}}
                                                                 << QString();
        QTest::newRow("line ending with its only colon") << QStringLiteral("Empty:\n") << Headers{{"Empty", ""}}
                                                         << QString();
        // Only a line feed ends a line. The carriage returns therefore stay, one at the front of
        // the name and one at the end of the value.
        QTest::newRow("lines without a colon and empty lines") << QStringLiteral("garbage\n\rA:1\r\n")
                                                               << Headers{{"\rA", "1\r"}} << QString();
        QTest::newRow("names and values are not trimmed") << QStringLiteral(" A : 1 ") << Headers{{" A ", " 1 "}}
                                                          << QString();
        QTest::newRow("a later line replaces an earlier one") << QStringLiteral("A:1\nA:2\n") << Headers{{"A", "2"}}
                                                              << QString();
        // Everything before the last pair is read as header lines, even text that looks like a
        // body. The line with x holds two colons and is dropped, while B:2 becomes a header.
        QTest::newRow("body with a pair of line feeds splits at the last pair")
            << QStringLiteral("A:1\n\n\n{\"x\":\"a:b\n\nB:2\n\n{}") << Headers{{"A", "1"}, {"B", "2"}}
            << QStringLiteral("\n\n{}");
        QTest::newRow("empty text") << QString() << Headers{} << QString();
        // The last pair starts at the second of the three line feeds, so the body gets two and the
        // first is an empty header line.
        QTest::newRow("only line feeds") << QStringLiteral("\n\n\n") << Headers{} << QStringLiteral("\n\n");
        QTest::newRow("keep-alive text") << QStringLiteral("Ping") << Headers{} << QString();
    }
    void reading()
    {
        QFETCH(QString, text);
        QFETCH(Headers, headers);
        QFETCH(QString, body);
        WSMessage message;
        // Parsing reports success for every row, including empty text and text without any header.
        QVERIFY(parseWSMessage(message, text));
        QCOMPARE(message.headers, headers);
        QCOMPARE(message.body, body);
    }

    void absentHeaderIsAddedEmpty()
    {
        WSMessage message;
        QVERIFY(parseWSMessage(message, QStringLiteral("Message-Name:X\nMessage-Id:a:b\n")));
        // The Message-Id line has two colons and was dropped, so this lookup finds nothing,
        // returns an empty string and inserts an empty entry. That entry makes the size 2.
        QCOMPARE(getWSMessageHeader(message, QStringLiteral("Message-Id")), QString());
        QVERIFY(message.headers.contains(QStringLiteral("Message-Id")));
        QCOMPARE(message.headers.size(), 2);
    }

    // A frame without a pair of line feeds leaves the body that was there.
    void bodyKeptWithoutSeparator()
    {
        WSMessage message;
        setWSMessageBody(message, QStringLiteral("earlier"));
        QVERIFY(parseWSMessage(message, QStringLiteral("A:1\n")));
        QCOMPARE(message.body, QStringLiteral("earlier"));
    }
};

VELMORA_TEST(TstWSMessage, "wsmessage")
#include "tst_wsmessage.moc"
