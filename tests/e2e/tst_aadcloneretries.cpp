#include "aadclonefixture.h"
#include "testregistry.h"

#include "vplat/progstubrule.h"

// The installed agent on an Azure AD clone whose join always fails: every start retries
// it, five times in all; then the token goes and only the join is checked.
class TstAadCloneRetries : public QObject, AadCloneFixture {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        if (m_agent)
            m_agent->tearDown();
        m_agent.reset();
    }

    // Every start retries a failed join, five times in all; then the token goes and only
    // the join is checked, each failure reported with the script's error.
    void failingJoinRetriedAtEachStart()
    {
        startCloneUntilRename();
        if (QTest::currentTestFailed())
            return;
        vplat::ProgStubRule refuse;
        refuse.match = QStringLiteral("-Operation 'AADJoin'");
        refuse.stderrText = "the tenant refused the join\n";
        refuse.exitCode = 1;
        QVERIFY(m_agent->host().programs().rule(QStringLiteral("powershell.exe"), refuse));
        const QString reported = QStringLiteral("Failed AAD join attempts, will be reported to Control");
        for (int round = 1; round <= 7; ++round) {
            QVERIFY(m_agent->host().machine().reboot());
            QVERIFY(m_agent->waitForLog(reported, 120000, round));
            QCOMPARE(m_agent->log().count(reported), round);
        }
        const QStringList joins = started().filter(QStringLiteral("VLAADJoin.ps1"));
        QCOMPARE(joins.filter(QStringLiteral("-Operation 'AADJoin'")).size(), 6);
        QCOMPARE(joins.filter(QStringLiteral("-AADJoinRetry 'True'")).size(), 5);
        QCOMPARE(joins.filter(QStringLiteral("-Operation 'AADJoinStatus'")).size(), 1);
        QVERIFY(genericCredentials().isEmpty());
        // The failures are logged before they are reported.
        QTRY_VERIFY_WITH_TIMEOUT(!m_agent->server().journalFor(QStringLiteral("AgentAPIConfigErrorInfo")).isEmpty(),
                                 60000);
        QTRY_VERIFY_WITH_TIMEOUT(storedStatuses().endsWith(14), 60000);
        QCOMPARE(m_agent->agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent->serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(m_agent->waitForLogWritersToEnd());
        QVERIFY(!m_agent->log().contains(kAadCloneToken));
    }
};

VELMORA_TEST(TstAadCloneRetries, "aadcloneretries")
#include "tst_aadcloneretries.moc"
