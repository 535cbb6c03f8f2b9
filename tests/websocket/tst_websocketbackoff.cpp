#include "managerfixture.h"
#include "testregistry.h"

#include "logcapture.h"
#include "testbounds.h"

#include "vplat/timescale.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTest>

// How long the channel manager waits after a busy server's answer, and that its 60 s
// rhythm comes back after the wait.
class TstWebSocketBackOff : public QObject, ManagerFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { setUpManager(); }
    void cleanup() { tearDownManager(); }

    // How long each wait lasts, from the answer that started it to the next request: the
    // seconds the log names are the row's, the gap no shorter than those and not ten times
    // as long. The gap also holds a connection's set-up, which a loaded machine may stretch
    // to seconds: the upper bound rules out only a wait the time scale did not shorten.
    // After the wait the 60 s rhythm is back: the next failure draws no back-off of its
    // own, the monitor's check asks again, and the monitor runs at 60 s again.
    void backOffBounds_data()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<int>("waitSeconds");
        QTest::addColumn<bool>("backsOff");     // false: the next request is the 60 s check's
        // The fixture's clock draws the shortest random wait there is.
        QTest::newRow("503") << QJsonValue(QJsonObject{{"httpStatus", 503}}) << 60 << true;
        QTest::newRow("429 30") << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "30"}}) << 30 << true;
        QTest::newRow("failure status")
            << QJsonValue(QJsonObject{{"response", QJsonObject{{"status", "Failure"}, {"error_code", "7"}}}}) << 60
            << false;
    }
    void backOffBounds()
    {
        vplat::setTimeScale(kManagerTimeScale);
        QFETCH(QJsonValue, first);
        QFETCH(int, waitSeconds);
        QFETCH(bool, backsOff);
        const QJsonObject failure{{"response", QJsonObject{{"status", "Failure"}, {"error_code", "8"}}}};
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"), QJsonArray{first, failure, QJsonObject()});
        LogCapture log;
        const QDateTime started = QDateTime::currentDateTime();
        QVERIFY(startAndConnect());
        const QList<QJsonObject> requests = addressRequests();
        QCOMPARE(requests.size(), 3);
        // The third request's check set the monitor's interval before that request went out.
        QCOMPARE(monitorIntervalMs(), vplat::scaledMs(int(MonitorCheckMs)));
        // The manager logs on its own thread: its third request's line comes after the wait's.
        const QString asking = QStringLiteral("Getting presigned URL for websocket connection");
        QTRY_VERIFY_WITH_TIMEOUT(log.count(asking) >= 3, velmora::test::kThreadWorkBoundMs);
        const QList<LogCapture::Line> next = log.matching(QStringLiteral("Next AgentAPIPresignedURL will be sent after: "));
        if (backsOff) {
            QCOMPARE(next.size(), 1);
            QCOMPARE(loggedSeconds(next.first().text), qint64(waitSeconds));
        }
        // Lower bounds however long a connection takes to be made: a back-off starts when
        // the answer is in, after the server took the request; a 60 s check starts as its
        // request goes out, after the manager's start or after the wait before it. A coarse
        // timer may fire 5% early. The upper bounds, on the gaps between the requests the
        // server took, rule out only a wait the time scale did not shorten.
        const auto firstMs = qint64(qint64(waitSeconds) * 1000 * kManagerTimeScale);
        const auto checkMs = qint64(MonitorCheckMs * kManagerTimeScale);
        const QDateTime from = backsOff ? timeOf(requests.at(0)) : started;
        const qint64 toSecond = from.msecsTo(timeOf(requests.at(1)));
        const qint64 toThird = from.msecsTo(timeOf(requests.at(2)));
        const QString times = QStringLiteral("second request after %1 ms, third after %2 ms").arg(toSecond).arg(toThird);
        QVERIFY2(toSecond >= firstMs * 95 / 100 && toThird >= (firstMs + checkMs) * 95 / 100, qPrintable(times));
        QVERIFY2(timeOf(requests.at(0)).msecsTo(timeOf(requests.at(1))) < 10 * firstMs, qPrintable(times));
        QVERIFY2(timeOf(requests.at(1)).msecsTo(timeOf(requests.at(2))) < 10 * checkMs, qPrintable(times));

        // Which step led to each request, in the manager's order up to the third: a wait
        // the timing above cannot tell from the rhythm (the drawn back-off is 60 s here)
        // still shows in the log.
        const QList<QPair<QString, QString>> steps{
            {asking, QStringLiteral("request")},
            {QStringLiteral("Next AgentAPIPresignedURL will be sent after: "), QStringLiteral("back-off")},
            {QStringLiteral("WebSocket connectivity check"), QStringLiteral("check")},
            {QStringLiteral("Retrying websocket connection"), QStringLiteral("retry")}};
        QStringList order;
        for (const LogCapture::Line &line : log.lines()) {
            for (const auto &step : steps) {
                if (line.text.contains(step.first))
                    order << step.second;
            }
            if (order.count(QStringLiteral("request")) == 3)
                break;
        }
        QStringList expected{QStringLiteral("request")};
        if (backsOff)
            expected << QStringLiteral("back-off");
        expected << QStringLiteral("check") << QStringLiteral("request") << QStringLiteral("check")
                 << QStringLiteral("request");
        QCOMPARE(order.join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
    }
};

VELMORA_TEST(TstWebSocketBackOff, "websocketbackoff")
#include "tst_websocketbackoff.moc"
