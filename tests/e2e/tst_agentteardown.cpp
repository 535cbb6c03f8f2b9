#include "installedagent.h"
#include "scmjournal.h"
#include "testprocesses.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/namedevents.h"
#include "vplat/scm.h"

#include <QRegularExpression>
#include <QTest>

// The end of an installed agent's test: a service that does not end on its stop would be
// killed before it writes what it writes as it ends (its sanitizers' reports among them),
// so the teardown kills it only after a bound and fails the test, naming it.
class TstAgentTeardown : public QObject {
    Q_OBJECT

    const QString m_service = QStringLiteral("Velmora Agent");

    enum Service { HeldAfterItsStop, StopLostWhileRunning, Deaf };

private Q_SLOTS:
    void serviceThatIgnoresItsStopFailsTheTest_data()
    {
        QTest::addColumn<int>("service");
        // The agent reports its stop, then its process goes on (held by the test).
        QTest::newRow("agent still ending") << int(HeldAfterItsStop);
        // The stop never reaches the running agent.
        QTest::newRow("stop lost while running") << int(StopLostWhileRunning);
        // A service that never reports a state, so the stop cannot reach it, and that
        // ignores SIGTERM besides.
        QTest::newRow("service deaf to its stop") << int(Deaf);
    }

    void serviceThatIgnoresItsStopFailsTheTest()
    {
        QFETCH(int, service);
        InstalledAgent agent;
        QString error;
        // The stop and the removal each wait for a service that does not stop, scaled: 2 s
        // each here.
        QVERIFY2(agent.setUpVM(0.005, &error), qPrintable(error));
        vplat::ServiceControl &services = vplat::Host::instance().services();
        if (service != Deaf) {
            if (service == HeldAfterItsStop) {
                vplat::NamedEvents &events = vplat::Host::instance().namedEvents();
                QVERIFY(events.create(vplat::ServiceDispatcher::holdAfterStoppedEvent(m_service)));
            }
            QVERIFY(agent.installAndRegisterWithToken());
            QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceRunning, InstalledAgent::kStartBoundMs);
            // Both tries of the stop command are lost; a stop asked again afterwards would
            // reach the agent and hide the loss.
            if (service == StopLostWhileRunning)
                QVERIFY(agent.host().faults().inject(QStringLiteral("scm"), QStringLiteral("controlService"), {},
                                                     vplat::ErrorAccessDenied, 2));
        } else {
            // An ignored signal stays ignored across exec.
            QVERIFY(startScriptService(m_service, agent.install().root() + QStringLiteral("/deaf.sh"),
                                       "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n"));
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    qint64 pid = 0;
                    vplat::ServiceStatus status;
                    return services.status(m_service, &status, &pid) && pid > 0;
                }(),
                60000);
        }
        const QString hostRoot = agent.install().hostRoot();

        // Waited in full: the service does not end within any bound.
        const int boundMs = 2000;
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^%1: pid [0-9]+ did not end within %2 ms of its stop")
                                                    .arg(QRegularExpression::escape(m_service))
                                                    .arg(boundMs)));
        QEXPECT_FAIL("", "the teardown kills the service and fails the test", Continue);
        agent.tearDown(boundMs);
        QVERIFY(velmora::test::processesWithEnvironment(QByteArrayLiteral("VELMORA_HOST_ROOT"), hostRoot.toLocal8Bit())
                    .isEmpty());
    }
};

VELMORA_TEST(TstAgentTeardown, "agentteardown")
#include "tst_agentteardown.moc"
