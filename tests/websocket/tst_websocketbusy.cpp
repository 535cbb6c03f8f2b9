#include "managerfixture.h"
#include "testregistry.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTest>

// How the channel manager follows a busy server's answer to its address request: a 503
// draws a random wait, a 429 takes its Retry-After when the timer can, else draws one.
class TstWebSocketBusy : public QObject, ManagerFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { setUpManager(); }
    void cleanup() { tearDownManager(); }

    void busyAnswers_data()
    {
        addressAnswerColumns();
        QTest::newRow("503") << QJsonValue(QJsonObject{{"httpStatus", 503}})
                             << QStringLiteral("Received ServiceUnavailableError") << -1 << 1;
        QTest::newRow("429 30") << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "30"}})
                                << QStringLiteral("Next AgentAPIPresignedURL will be sent after:  30  seconds.") << 30 << 1;
        for (const char *retryAfter : {"0", "-5", "3000000", ""}) {
            QJsonObject entry{{"httpStatus", 429}};
            if (*retryAfter)
                entry.insert(QStringLiteral("retryAfter"), QString::fromLatin1(retryAfter));
            QTest::addRow("429 %s", *retryAfter ? retryAfter : "missing")
                << QJsonValue(entry) << QStringLiteral("Received Retry-After time from control: ") << -1 << 1;
        }
    }
    void busyAnswers() { checkAddressAnswer(); }
};

VELMORA_TEST(TstWebSocketBusy, "websocketbusy")
#include "tst_websocketbusy.moc"
