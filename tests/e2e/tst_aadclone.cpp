#include "aadclonefixture.h"
#include "testregistry.h"

// The installed agent on a clone whose configuration asks for Azure AD: the registration
// brings a bulk enrolment token, the clone renames itself and restarts, joins, checks the
// join and completes, with the token gone from the credential store.
class TstAadClone : public QObject, AadCloneFixture {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        if (m_agent)
            m_agent->tearDown();
        m_agent.reset();
    }

    void cloneJoinsAzureAD()
    {
        startCloneUntilRename();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_agent->host().machine().reboot());
        QTRY_VERIFY_WITH_TIMEOUT(storedInOrder(storedStatuses(), {2, 4, 15, 12, 13, 9, 0}), 120000);
        QVERIFY(m_agent->host().directory().isAzureADJoined());
        QTRY_VERIFY_WITH_TIMEOUT(genericCredentials().isEmpty(), 60000);
        QCOMPARE(m_agent->agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent->serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(m_agent->waitForLogWritersToEnd());
        QVERIFY(!m_agent->log().contains(kAadCloneToken));
        QVERIFY(!m_agent->log().contains(QLatin1String("pw-4601")));
    }
};

VELMORA_TEST(TstAadClone, "aadclone")
#include "tst_aadclone.moc"
