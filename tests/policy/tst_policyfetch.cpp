#include "policyfixture.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1settingsstore.h"
#include "util/o1path.h"

#include <QJsonArray>
#include <QTest>

// The fetch rule and the dispatch of a fetched policy, against the local control server:
// which announcements post "AgentAPIGetPolicy", which hash ends applied, and what a failed
// or broken reply leaves alone.
class TstPolicyFetch : public QObject {
    Q_OBJECT

    std::unique_ptr<PolicyHarness> m_harness;

    // The applied hash once it equals the wanted one (or the last one seen after the wait).
    bool appliedBecomes(const QString &hash)
    {
        return QTest::qWaitFor([&] { return m_harness->policyManager()->appliedPolicyHash() == hash; }, PolicyWaitMs);
    }
    // A request with a hash never used before: once its policy applied, everything that
    // was announced before it has been handled.
    bool sentinelHandled(const QString &hash = QStringLiteral("sentinel"))
    {
        m_harness->announce(hash);
        return appliedBecomes(hash);
    }
    void storeLastHash(const QString &hash)
    {
        O1SettingsStore store;
        QVERIFY(store.setFile(O1Path::instance()->getUserClientSettingsStorePath()));
        store.setValue(QStringLiteral("policyLastHash"), hash);
        QVERIFY(store.writeToFile());
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<PolicyHarness>();
        QVERIFY(m_harness->isValid());
        m_harness->server().setReply(QStringLiteral("AgentAPIGetPolicy"), QJsonObject{{"result", "policy"}});
    }
    void cleanup() { m_harness.reset(); }

    void fetchRule_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("announced");
        QTest::addColumn<bool>("fetched");
        QTest::newRow("empty hash, none applied") << "" << "" << true;
        QTest::newRow("empty hash, one applied") << "h-1" << "" << true;
        QTest::newRow("new hash") << "h-1" << "h-2" << true;
        QTest::newRow("hash differing in case") << "abc" << "ABC" << true;
        QTest::newRow("equal hash") << "h-1" << "h-1" << false;
    }
    void fetchRule()
    {
        QFETCH(QString, stored);
        QFETCH(QString, announced);
        QFETCH(bool, fetched);
        storeLastHash(stored);
        QVERIFY(m_harness->startPolicyManager());
        QCOMPARE(m_harness->policyManager()->appliedPolicyHash(), stored);
        LogCapture log;
        m_harness->announce(announced);
        if (fetched) {
            QTRY_COMPARE_WITH_TIMEOUT(m_harness->policyRequests(), 1, PolicyWaitMs);
            const QJsonObject body = m_harness->policyRequestBody(0);
            QCOMPARE(body.value("agentAPIType").toString(), QStringLiteral("AgentAPIGetPolicy"));
            QCOMPARE(body.value("vmRegKey").toString(), QStringLiteral("vm-key-0029"));
            QVERIFY(!body.value("apiTimestamp").toString().isEmpty());
            QVERIFY(appliedBecomes(announced));
        } else {
            QVERIFY(sentinelHandled());
            QCOMPARE(m_harness->policyRequests(), 1);
            QVERIFY(log.contains(QStringLiteral("The policy is latest, will not be fetched.")));
        }
        // The body is logged through the masking helper, with the key masked.
        QVERIFY(!log.allText().contains(QStringLiteral("vm-key-0029")));
    }

    // A fetch that ends without a policy leaves the applied hash alone, so the same hash
    // announced again is fetched again; each outcome reaches the module as the error it is.
    void failedFetch_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("networkErrors");
        QTest::addColumn<int>("authErrors");
        QTest::newRow("503") << QJsonObject{{"httpStatus", 503}} << "Network error " << 1 << 0;
        QTest::newRow("dropped") << QJsonObject{{"drop", true}} << "Network error " << 1 << 0;
        QTest::newRow("401") << QJsonObject{{"httpStatus", 401}} << "Authentication error " << 0 << 1;
        QTest::newRow("429") << QJsonObject{{"httpStatus", 429}, {"retryAfter", 30}} << "Retry After time: " << 0 << 0;
        QTest::newRow("not JSON") << QJsonObject{{"rawBody", "<html>busy</html>"}}
                                  << "Policy reply is not a JSON object, the policy is not applied" << 0 << 0;
        QTest::newRow("JSON array") << QJsonObject{{"rawBody", "[1,2]"}}
                                    << "Policy reply is not a JSON object, the policy is not applied" << 0 << 0;
    }
    void failedFetch()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, logged);
        QFETCH(int, networkErrors);
        QFETCH(int, authErrors);
        // On a multi-user host a broken reply must not empty the published applications.
        m_harness->module().m_multiUserHost = true;
        QVERIFY(m_harness->setPublishedApps({publishedApp("keep")}));
        storeLastHash(QStringLiteral("h-old"));
        QVERIFY(m_harness->startPolicyManager());
        // What the module makes of the errors (an authentication failure stops its
        // monitoring, and with it this manager) is not this test's business.
        QVERIFY(disconnect(m_harness->policyManager(), &O1PolicyManager::endpointAuthenticationError,
                           &m_harness->module(), nullptr));
        QVERIFY(disconnect(m_harness->policyManager(), &O1PolicyManager::controlCommNetworkError, &m_harness->module(),
                           nullptr));
        int network = 0;
        int auth = 0;
        QObject counter;
        connect(m_harness->policyManager(), &O1PolicyManager::controlCommNetworkError, &counter, [&] { ++network; });
        connect(m_harness->policyManager(), &O1PolicyManager::endpointAuthenticationError, &counter, [&] { ++auth; });
        m_harness->server().setReply(QStringLiteral("AgentAPIGetPolicy"), reply);
        LogCapture log;
        m_harness->announce(QStringLiteral("h-new"));
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains(logged), qPrintable(log.allText()), PolicyWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(network, networkErrors, PolicyWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(auth, authErrors, PolicyWaitMs);
        QCOMPARE(m_harness->policyManager()->appliedPolicyHash(), QStringLiteral("h-old"));
        QCOMPARE(m_harness->publishedApps().size(), 1);
        // The same hash again is fetched again, and this time applied.
        const int failedRequests = m_harness->policyRequests();
        m_harness->server().setReply(QStringLiteral("AgentAPIGetPolicy"), QJsonObject{{"applications", QJsonArray()}});
        m_harness->announce(QStringLiteral("h-new"));
        QVERIFY(appliedBecomes(QStringLiteral("h-new")));
        QCOMPARE(m_harness->policyRequests(), failedRequests + 1);
        QCOMPARE(network, networkErrors);
        QCOMPARE(auth, authErrors);
        QVERIFY(m_harness->publishedApps().isEmpty());
    }

    // Two announcements before the first reply: two requests, each reply dispatched, the
    // later hash applied.
    void twoAnnouncements()
    {
        QVERIFY(m_harness->startPolicyManager());
        m_harness->server().setReply(QStringLiteral("AgentAPIGetPolicy"),
                                     QJsonArray{QJsonObject{{"delayMs", 300}, {"n", 1}}, QJsonObject{{"n", 2}}});
        LogCapture log;
        m_harness->announce(QStringLiteral("h-a"));
        m_harness->announce(QStringLiteral("h-b"));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("VMPolicyManager::handlePolicyResponse")), 2, PolicyWaitMs);
        QCOMPARE(m_harness->policyRequests(), 2);
        QCOMPARE(m_harness->policyManager()->appliedPolicyHash(), QStringLiteral("h-b"));
        // Once applied, the same hash is not fetched again.
        QVERIFY(sentinelHandled());
        m_harness->announce(QStringLiteral("sentinel"));
        QVERIFY(sentinelHandled(QStringLiteral("sentinel-2")));
        QCOMPARE(m_harness->policyRequests(), 4);
    }

    // A single-user machine never reads "applications"; "brtlSettings": null starts no
    // plugin work; the hash is applied all the same.
    void singleUserIgnoresApplications()
    {
        QVERIFY(m_harness->setPublishedApps({publishedApp("keep")}));
        QVERIFY(m_harness->startPolicyManager());
        m_harness->server().setReply(QStringLiteral("AgentAPIGetPolicy"),
                                     QJsonObject{{"applications", QJsonArray()}, {"brtlSettings", QJsonValue()}});
        LogCapture log;
        m_harness->announce(QStringLiteral("h-single"));
        QVERIFY(appliedBecomes(QStringLiteral("h-single")));
        QCOMPARE(m_harness->publishedApps().size(), 1);
        QVERIFY(!log.contains(QStringLiteral("VMPolicyManager::onApplyAppPolicy")));
        QVERIFY(!log.contains(QStringLiteral("No apps in the published app list")));
        QCOMPARE(m_harness->module().m_brtlMaintenanceManager, nullptr);
    }
};

VELMORA_TEST(TstPolicyFetch, "policyfetch")
#include "tst_policyfetch.moc"
