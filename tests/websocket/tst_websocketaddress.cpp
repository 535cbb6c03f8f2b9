#include "managerfixture.h"
#include "testregistry.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTest>

// How the channel manager follows an answer to its address request that names no wait of
// the server's: an address, a failure, an address that is not a secure one, a refused
// authentication. The override file's address lives beside the executable, so the
// end-to-end test covers it.
class TstWebSocketAddress : public QObject, ManagerFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { setUpManager(); }
    void cleanup() { tearDownManager(); }

    void addressAnswers_data()
    {
        addressAnswerColumns();
        const auto failure = QJsonObject{{"status", "Success"},
                                         {"response", QJsonObject{{"status", "Failure"},
                                                                  {"error_code", "7"},
                                                                  {"error_message", "not now"}}}};
        QTest::newRow("success") << QJsonValue(QJsonObject()) << QStringLiteral("Got presigned URL :  ") << 0 << 0;
        QTest::newRow("failure status") << QJsonValue(failure)
                                        << QStringLiteral("AgentAPIPresignedURL failed with error:  \"not now\" ( \"7\" )")
                                        << 60 << 0;
        QTest::newRow("ws:// refused")
            << QJsonValue(QJsonObject{{"response", QJsonObject{{"status", "Success"}, {"url", "ws://127.0.0.1:9/x?t=1"}}}})
            << QStringLiteral("not a secure websocket address") << 60 << 0;
        QTest::newRow("401") << QJsonValue(QJsonObject{{"httpStatus", 401}, {"rawBody", "expired"}})
                             << QStringLiteral("Authentication error") << 60 << 2;
    }
    void addressAnswers() { checkAddressAnswer(); }
};

VELMORA_TEST(TstWebSocketAddress, "websocketaddress")
#include "tst_websocketaddress.moc"
