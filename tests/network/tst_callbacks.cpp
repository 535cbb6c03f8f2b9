/*
 * Tests the request envelope, the stored request and reply documents, and the logging of
 * O1ControlJsonCallback without any network. Handlers are called directly, as the HTTP client
 * would call them, and a LogCapture alive during the call shows what was logged. RecordingHandler
 * serves here mainly to expose the parsed reply.
 */
#include "testregistry.h"

#include "logcapture.h"
#include "recordinghandler.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslError>
#include <QTest>
#include <QThread>

class TstCallbacks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void envelope()
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject first = createAgentAPIJson(QStringLiteral("AgentAPIDataCollection"));
        // The stamp counts milliseconds, so without a pause both envelopes could carry the same
        // one and the inequality check below would fail now and then.
        QThread::msleep(2);
        const QJsonObject second = createAgentAPIJson(QStringLiteral("AgentAPIDataCollection"));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        QCOMPARE(first.keys(), (QStringList{"agentAPIType", "apiTimestamp"}));
        QCOMPARE(first.value(QStringLiteral("agentAPIType")).toString(), QStringLiteral("AgentAPIDataCollection"));
        const QJsonValue stamp = first.value(QStringLiteral("apiTimestamp"));
        QVERIFY(stamp.isString());
        // Milliseconds since 1970 have 13 digits from 2001 until 2286, so a stamp in seconds (10
        // digits) would fail here.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{13}$")).match(stamp.toString()).hasMatch());
        QVERIFY(stamp.toString().toLongLong() >= before && stamp.toString().toLongLong() <= after);
        QVERIFY(first.value(QStringLiteral("apiTimestamp")) != second.value(QStringLiteral("apiTimestamp")));
        // With the second stamp put into the first envelope the two must be equal, which shows
        // that the stamp is their sole difference.
        QJsonObject firstAgain = first;
        firstAgain.insert(QStringLiteral("apiTimestamp"), second.value(QStringLiteral("apiTimestamp")));
        QCOMPARE(firstAgain, second);
    }

    void compactBody()
    {
        RecordingHandler handler(QStringLiteral("https://cs.example/api/agent/v1/"));
        QVERIFY(handler.getRequestData().isEmpty() || handler.getRequestData() == "{}");
        QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIUpdateSessions"));
        body.insert(QStringLiteral("dataType"), QStringLiteral("sessionData"));
        body.insert(QStringLiteral("count"), 2);
        handler.setRequestData(body);
        // QJsonObject keeps its keys sorted, so "count" precedes "dataType" although it was
        // inserted after it, and the envelope's two keys come first because of their spelling.
        const QString expected = QStringLiteral("{\"agentAPIType\":\"AgentAPIUpdateSessions\",\"apiTimestamp\":\"%1\","
                                                "\"count\":2,\"dataType\":\"sessionData\"}")
                                     .arg(body.value(QStringLiteral("apiTimestamp")).toString());
        QCOMPARE(QString::fromUtf8(handler.getRequestData()), expected);
        QCOMPARE(handler.getContentType(), QByteArray("application/json"));

        // A later call replaces the request.
        handler.setRequestData(QJsonObject{{QStringLiteral("a"), 1}});
        QCOMPARE(handler.getRequestData(), QByteArray("{\"a\":1}"));
    }

    // The reply's members sit side by side at the top level; what is no JSON reads empty.
    void replyDocument()
    {
        RecordingHandler handler(QStringLiteral("https://cs.example/api/agent/v1/"));
        // The qualified call bypasses RecordingHandler's override: the reply is parsed, but no
        // outcome is recorded or signalled.
        handler.O1ControlJsonCallback::onReply(
            "{\"status\":\"Failure\",\"error_code\":\"107\",\"error_message\":\"unknown VM\",\"response\":{}}");
        const QJsonObject reply = handler.replyObject();
        QCOMPARE(reply.value(QStringLiteral("status")).toString(), QStringLiteral("Failure"));
        QCOMPARE(reply.value(QStringLiteral("error_code")).toString(), QStringLiteral("107"));
        QCOMPARE(reply.value(QStringLiteral("error_message")).toString(), QStringLiteral("unknown VM"));
        QVERIFY(reply.value(QStringLiteral("response")).isObject());

        handler.O1ControlJsonCallback::onReply("Service Unavailable");
        QVERIFY(handler.replyObject().isEmpty());
        // Valid JSON, but an array: the document then has no top-level object, and replyObject()
        // gives an empty one instead of the array's first element.
        handler.O1ControlJsonCallback::onReply("[{\"status\":\"Success\"}]");
        QVERIFY(handler.replyObject().isEmpty());
    }

    void sslErrorLog()
    {
        RecordingHandler handler(QStringLiteral("https://cs.example/api/agent/v1/"));
        LogCapture log;
        handler.O1ControlJsonCallback::onSSLError({});
        QVERIFY(log.lines().isEmpty());

        // Two errors go in and one line comes out. The NoError entry must leave no trace in the
        // list of texts.
        handler.O1ControlJsonCallback::onSSLError({QSslError(QSslError::NoError), QSslError(QSslError::CertificateExpired)});
        const QList<LogCapture::Line> lines = log.lines();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtWarningMsg);
        const QString expected = QSslError(QSslError::CertificateExpired).errorString() + QStringLiteral(",\r\n");
        QVERIFY(lines.first().text.startsWith(QStringLiteral(
            "SSL error was encountered while communicating with the control server. Velmora Agent will not function.")));
        // QDebug::toString quotes and escapes the text the way a streamed QString is logged. Since
        // the expected ending includes the opening quotation mark, nothing may stand before the
        // expiry text inside the quotes.
        QVERIFY2(lines.first().text.endsWith(QDebug::toString(expected)), qPrintable(lines.first().text));
    }

    // The default handlers only log; the signals are for derived classes to emit.
    void defaultsOnlyLog()
    {
        // The query carries a marker value, and the loop at the end checks that none of the three
        // log lines repeats it, while the path before the query may appear.
        O1ControlJsonCallback handler(nullptr, QStringLiteral("https://cs.example/ep/perf?sig=s3cr3t&se=2030"));
        QSignalSpy network(&handler, &O1ControlJsonCallback::controlCommNetworkError);
        QSignalSpy auth(&handler, &O1ControlJsonCallback::endpointAuthenticationError);
        LogCapture log;
        handler.onNetworkError(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"));
        handler.onAuthenticationError(204, QStringLiteral("Host requires authentication"), QStringLiteral("{}"));
        handler.onTooManyRequests(QNetworkReply::UnknownContentError, QStringLiteral("Too Many Requests"), 120);
        QCOMPARE(network.size(), 0);
        QCOMPARE(auth.size(), 0);
        const QList<LogCapture::Line> lines = log.lines();
        // One line for each of the three calls, in call order, which the indexes below rely on.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.at(0).text.contains(QStringLiteral("ConnectionRefusedError")), qPrintable(lines.at(0).text));
        QVERIFY(lines.at(0).text.contains(QStringLiteral("https://cs.example/ep/perf")));
        QCOMPARE(lines.at(1).category, QStringLiteral("o1Trace.trace"));
        QVERIFY(lines.at(2).text.contains(QStringLiteral("  ,Retry After time:  120")));
        for (const LogCapture::Line &line : lines)
            QVERIFY2(!line.text.contains(QStringLiteral("s3cr3t")), qPrintable(line.text));
    }
};

VELMORA_TEST(TstCallbacks, "callbacks")
#include "tst_callbacks.moc"
