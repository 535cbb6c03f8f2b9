#include "installedagent.h"
#include "simnetwork.h"
#include "scmjournal.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/progstubrule.h"
#include "vplat/scm.h"
#include "vplat/statefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {

const QString kToken = QStringLiteral("bprt-e2e-51c0d9a4");

// Whether the statuses appear in this order among those stored (others may come between).
bool storedInOrder(const QList<int> &stored, const QList<int> &wanted)
{
    int at = 0;
    for (const int status : stored) {
        if (at < wanted.size() && status == wanted.at(at))
            ++at;
    }
    return at == wanted.size();
}

}  // namespace

// The installed agent on a clone whose configuration asks for Azure AD: the registration
// brings a bulk enrolment token, the clone renames itself and restarts, joins, checks the
// join and completes, with the token gone from the credential store; a join that always
// fails is reported and retried at each start, five times, then only checked.
class TstAadClone : public QObject {
    Q_OBJECT

    std::unique_ptr<InstalledAgent> m_agent;

    QString dataRoot() { return m_agent->install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent"); }

    QList<int> storedStatuses()
    {
        static const QRegularExpression value(QStringLiteral("Status value to storage\\s+\"?(\\d+)"));
        QList<int> statuses;
        QRegularExpressionMatchIterator it = value.globalMatch(m_agent->log());
        while (it.hasNext())
            statuses << it.next().captured(1).toInt();
        return statuses;
    }

    QStringList started() { return startedCommandLines(m_agent->host().journal().entries(QStringLiteral("processes"))); }

    static QList<vplat::Credential> genericCredentials()
    {
        QList<vplat::Credential> all;
        vplat::Host::instance().credentials().list(&all);
        QList<vplat::Credential> generic;
        for (const vplat::Credential &entry : std::as_const(all))
            if (entry.type == vplat::CredTypeGeneric)
                generic << entry;
        return generic;
    }

    // A template, then its clone with another card and an Azure AD package, started until
    // it restarts for its new name.
    void startCloneUntilRename()
    {
        m_agent = std::make_unique<InstalledAgent>();
        QString error;
        // Registration retries come 1.5 s apart; the resize and leave bounds are seconds.
        QVERIFY2(m_agent->setUpVM(0.05, &error), qPrintable(error));
        QCOMPARE(m_agent->agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(m_agent->agent({QStringLiteral("--start"), QStringLiteral("--template"), QStringLiteral("--authUser"),
                                 QStringLiteral("admin@corp.example"), QStringLiteral("--authPWD"),
                                 QStringLiteral("pw-4601")})
                     .exitCode,
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent->serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(!m_agent->server().journalFor(QStringLiteral("AgentAPIRegisterTemplate")).isEmpty());

        QVERIFY(QDir().mkpath(dataRoot() + QStringLiteral("/Config")));
        QFile config(dataRoot() + QStringLiteral("/Config/VelmoraConfig.xml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<unattend>\n"
                     "  <component name=\"velmora-domainjoin\"><donotjoindomain>1</donotjoindomain></component>\n"
                     "  <component name=\"velmora-aad-domainjoin\"><package><name>corp.ppkg</name></package>"
                     "<donotjoinaad>0</donotjoinaad></component>\n</unattend>\n");
        config.close();
        m_agent->server().setReply(
            QStringLiteral("AgentAPIRegisterVM"),
            devcontrol::ReplyScript::successReply({{QStringLiteral("vmRegKey"), QStringLiteral("vm-key-4601")},
                                                   {QStringLiteral("vmName"), QStringLiteral("DESK-4601")},
                                                   {QStringLiteral("nonPersistent"), false},
                                                   {QStringLiteral("isTemplate"), false},
                                                   {QStringLiteral("bprtToken"), kToken}}));
        vplat::StateFiles state = vplat::Host::instance().state();
        QJsonObject network = state.read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("interfaces"),
                       QJsonArray{simulatedNetworkCard(QStringLiteral("52:54:00:46:01:01"), QStringLiteral("10.0.0.5"))});
        QVERIFY(state.write(vplat::NetworkFacts::fileName(), network));
        QCOMPARE(m_agent->agent({QStringLiteral("--start")}).exitCode, 0);

        QTRY_VERIFY_WITH_TIMEOUT(started().contains(QStringLiteral("shutdown.exe -r -f -t 00")), 120000);
        QVERIFY2(storedInOrder(storedStatuses(), {2, 4, 15, 12}), qPrintable(m_agent->log().right(4000)));
        QCOMPARE(m_agent->host().machine().pendingComputerName(), QStringLiteral("DESK-4601"));
        QCOMPARE(genericCredentials().size(), 1);
    }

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
        QVERIFY(!m_agent->log().contains(kToken));
        QVERIFY(!m_agent->log().contains(QLatin1String("pw-4601")));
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
            QTRY_COMPARE_WITH_TIMEOUT(m_agent->log().count(reported), round, 120000);
        }
        const QStringList joins = started().filter(QStringLiteral("VLAADJoin.ps1"));
        QCOMPARE(joins.filter(QStringLiteral("-Operation 'AADJoin'")).size(), 6);
        QCOMPARE(joins.filter(QStringLiteral("-AADJoinRetry 'True'")).size(), 5);
        QCOMPARE(joins.filter(QStringLiteral("-Operation 'AADJoinStatus'")).size(), 1);
        QVERIFY(genericCredentials().isEmpty());
        const QList<QJsonObject> errors = m_agent->server().journalFor(QStringLiteral("AgentAPIConfigErrorInfo"));
        QVERIFY(!errors.isEmpty());
        QVERIFY(storedStatuses().endsWith(14));
        QVERIFY(!m_agent->log().contains(kToken));
    }
};

VELMORA_TEST(TstAadClone, "aadclone")
#include "tst_aadclone.moc"
