/*
 * Brings a simulated machine from template to clone and leaves it at the restart that gives the
 * clone its new name. startCloneUntilRename drives the whole path: the template registers and
 * stops, then the configuration, the server's reply and the network card are changed before the
 * agent starts again. The other members read the outcome from the agent's log, the host's process
 * journal and the credential store. Those that go through m_agent need startCloneUntilRename to
 * have created it first.
 */
#pragma once

#include "installedagent.h"
#include "scmjournal.h"
#include "simnetwork.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/scm.h"
#include "vplat/statefiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

// The scripted AgentAPIRegisterVM reply hands this out as bprtToken; a test can compare against
// the same constant.
inline const QString kAadCloneToken = QStringLiteral("bprt-e2e-51c0d9a4");

// Whether the statuses appear in this order among those stored (others may come between).
inline bool storedInOrder(const QList<int> &stored, const QList<int> &wanted)
{
    // Counts the wanted statuses matched so far. With {2, 4, 15, 12} wanted, stored {2, 4, 4, 15,
    // 12} moves it through 1, 2, 2, 3, 4 and passes; stored {2, 4, 12, 15} leaves it at 3 and
    // fails. An empty wanted list passes.
    int at = 0;
    for (const int status : stored) {
        // The size check comes first because statuses may follow the last match, when at is
        // already past the end of wanted.
        if (at < wanted.size() && status == wanted.at(at))
            ++at;
    }
    return at == wanted.size();
}

// An installed agent on a clone whose configuration asks for Azure AD, brought to the
// restart for its new name.
class AadCloneFixture {
public:
    std::unique_ptr<InstalledAgent> m_agent;

    QString dataRoot() { return m_agent->install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent"); }

    QList<int> storedStatuses()
    {
        // The quote is optional and only the digits are captured, so the number is found whether
        // or not the log quotes it.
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
        // A failed QVERIFY or QCOMPARE returns from this function only, so a caller should check
        // QTest::currentTestFailed() before relying on the result.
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
        QTRY_COMPARE_WITH_TIMEOUT(m_agent->serviceState(), vplat::ServiceStopped, InstalledAgent::kStartBoundMs);
        // A stopped service alone does not show that the template registered; the server must also
        // have received its request.
        QVERIFY(!m_agent->server().journalFor(QStringLiteral("AgentAPIRegisterTemplate")).isEmpty());
        // The template's run is over before the clone's starts: its lines are all written.
        QVERIFY(m_agent->waitForLogWritersToEnd());

        QVERIFY(QDir().mkpath(dataRoot() + QStringLiteral("/Config")));
        QFile config(dataRoot() + QStringLiteral("/Config/VelmoraConfig.xml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // Both flags are negative: 1 declines the domain join, while 0 leaves the Azure AD join
        // wanted.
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
                                                   {QStringLiteral("bprtToken"), kAadCloneToken}}));
        vplat::StateFiles state = vplat::Host::instance().state();
        // Read, changed and written back, so that only the interfaces differ and the other network
        // facts stay.
        QJsonObject network = state.read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("interfaces"),
                       QJsonArray{simulatedNetworkCard(QStringLiteral("52:54:00:46:01:01"), QStringLiteral("10.0.0.5"))});
        QVERIFY(state.write(vplat::NetworkFacts::fileName(), network));
        QCOMPARE(m_agent->agent({QStringLiteral("--start")}).exitCode, 0);

        // The list is searched for an entry equal to this whole command line, so other arguments
        // would not match.
        QTRY_VERIFY_WITH_TIMEOUT(started().contains(QStringLiteral("shutdown.exe -r -f -t 00")),
                                 InstalledAgent::kStartBoundMs);
        // Stored before the restart, but written to the log by its own thread.
        QTRY_VERIFY2_WITH_TIMEOUT(storedInOrder(storedStatuses(), {2, 4, 15, 12}), qPrintable(m_agent->log().right(4000)),
                                  60000);
        // The vmName from the reply is still pending here, as the restart is what applies it.
        QCOMPARE(m_agent->host().machine().pendingComputerName(), QStringLiteral("DESK-4601"));
        QCOMPARE(genericCredentials().size(), 1);
    }

};
