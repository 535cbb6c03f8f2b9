#include "agentlog.h"
#include "installedagent.h"
#include "scmjournal.h"
#include "testregistry.h"

#include "replyscript.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/sim/simhost.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <QTime>

// The installed virtual desktop registers while the credential store refuses every write,
// and is stopped before the registration's credentials (the enrolment token and the reply's
// domain account) could be stored: the stop tries each once more without a pause, stores
// the registration with the refusals' codes and ends within seconds, its stop pending
// reported with a wait hint and checkpoints that move. The agent runs at the real pace, so
// that the pauses of the tries (30 s for each credential) would be seen.
class TstStopWriteE2e : public QObject {
    Q_OBJECT

    static constexpr double TimeScale = 1;
    // A stop that makes no pause ends in well under a second; the pauses it must not make
    // come to a minute. It is timed by the agent's own log, from the stop's arrival to the
    // service's end: the start of the program that asks for it and the end of the process
    // after it ride on the machine's load (37 s beside a busy process per core and 32
    // sanitized tests), the pauses do not.
    static constexpr int StopBoundMs = 20000;

    // The time of the log line that holds position at, in ms of the line's own label
    // ("2026-12-18T11:53:26:815", the agent's local time, read as if it were UTC so that a
    // label in a zone's skipped hour still reads); -1 when the line has none.
    static qint64 lineTimeMs(const QString &log, qsizetype at)
    {
        const qsizetype lineStart = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
        const QDate date = QDate::fromString(log.mid(lineStart, 10), QStringLiteral("yyyy-MM-dd"));
        const QTime time = QTime::fromString(log.mid(lineStart + 11, 12), QStringLiteral("HH:mm:ss:zzz"));
        return date.isValid() && time.isValid() ? QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() : -1;
    }

    static QStringList scriptsStarted(InstalledAgent &agent)
    {
        QStringList scripts;
        for (const QJsonObject &entry : agent.host().journal().entries(QStringLiteral("powershell")))
            scripts << entry.value(QStringLiteral("script")).toString();
        return scripts;
    }

private Q_SLOTS:
    void stopEndsTheWrites_data()
    {
        // The registration waits on the disk's resize when the stop comes, and stores the
        // rest in the stop; otherwise the token's write waits for its next try.
        QTest::addColumn<bool>("resize");
        QTest::newRow("the resize pending") << true;
        QTest::newRow("the token's write between its tries") << false;
    }

    void stopEndsTheWrites()
    {
        QFETCH(bool, resize);
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        QString error;
        QVERIFY2(agent.setUpVM(TimeScale, &error), qPrintable(error));
        const auto endAgent = qScopeGuard([&agent] { agent.tearDown(); });
        // A resize that lasts past the test: only the stop ends it. The script's other steps
        // end at once.
        const QString resizeScript = agent.install().installDir() + QStringLiteral("/VelmoraScripts/VLPreSetupComplete.ps1");
        QFile script(resizeScript);
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write("#!/bin/sh\ncase \"$*\" in *ResizeOSPartition*) exec sleep 300 ;; esac\nexit 0\n");
        script.close();
        QVERIFY(agent.host().trust().sign(resizeScript, QStringLiteral("Velmora Inc")));
        agent.server().setReply(
            QStringLiteral("AgentAPIRegisterVMWithToken"),
            devcontrol::ReplyScript::successReply({{QStringLiteral("vmRegKey"), QStringLiteral("vm-key-7310")},
                                                   {QStringLiteral("vmName"), QStringLiteral("DESK-7310")},
                                                   {QStringLiteral("nonPersistent"), false},
                                                   {QStringLiteral("isTemplate"), false},
                                                   {QStringLiteral("diskUpgrade"), resize},
                                                   {QStringLiteral("bprtToken"), QStringLiteral("bprt-e2e-7310")},
                                                   {QStringLiteral("domainToJoin"), QStringLiteral("CORP")},
                                                   {QStringLiteral("domainUser"), QStringLiteral("CORP\\joiner")},
                                                   {QStringLiteral("domainPWD"), QStringLiteral("pw-7310")}}));
        vplat::sim::SimHost::Faults &faults = agent.host().faults();
        QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("write"), {}, int(vplat::ErrorAccessDenied),
                              1000000));
        QVERIFY(agent.installAndRegisterWithToken());
        if (resize) {
            QTRY_VERIFY_WITH_TIMEOUT(!scriptsStarted(agent).filter(QStringLiteral("VLPreSetupComplete.ps1")).isEmpty(),
                                     InstalledAgent::kStartBoundMs);
        } else {
            QVERIFY(agent.waitForLog(QStringLiteral("it is tried again in 1000 ms"), InstalledAgent::kStartBoundMs));
        }
        const qsizetype statusesBefore = scmEvents(agent.host(), QStringLiteral("Velmora Agent"), QStringLiteral("status")).size();

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, InstalledAgent::kStartBoundMs);
        QVERIFY(agent.waitForLogWritersToEnd());
        const QString log = agent.log();
        const qsizetype stopBegan = log.indexOf(QStringLiteral("VMAgentModule::unInitialize"));
        QVERIFY(stopBegan >= 0);
        const qsizetype received = log.lastIndexOf(QStringLiteral("Service received stop"), stopBegan);
        const qsizetype stopped = log.indexOf(QStringLiteral("Service stopped"), stopBegan);
        QVERIFY2(received >= 0 && stopped > stopBegan, qPrintable(log.mid(stopBegan)));
        const qint64 stopMs = lineTimeMs(log, stopped) - lineTimeMs(log, received);
        QVERIFY2(lineTimeMs(log, received) >= 0 && stopMs >= 0 && stopMs < StopBoundMs,
                 qPrintable(QString::number(stopMs) + QStringLiteral(" ms from: ") + log.mid(received)));
        // The stop made each write's last try at once: no pause after it began.
        QVERIFY2(!log.mid(stopBegan).contains(QStringLiteral("it is tried again in")), qPrintable(log.mid(stopBegan)));
        // Both refusals are kept for the join to report, and the registration is stored.
        QVERIFY(log.indexOf(QStringLiteral("The BPRT token could not be stored, the AAD join will report error 5"),
                            stopBegan)
                > stopBegan);
        QVERIFY(log.indexOf(QStringLiteral("The credential was not stored: the credential store refused its write "
                                           "[Error Code: 5]"),
                            stopBegan)
                > stopBegan);

        // Stop pending, with a hint, its checkpoint moving at each step; then stopped.
        const QList<QJsonObject> statuses =
            scmEvents(agent.host(), QStringLiteral("Velmora Agent"), QStringLiteral("status")).mid(statusesBefore);
        QList<qint64> checkPoints;
        for (const QJsonObject &status : statuses) {
            if (status.value(QStringLiteral("state")).toInteger() != vplat::ServiceStopPending)
                continue;
            QVERIFY(status.value(QStringLiteral("waitHint")).toInteger() > 0);
            checkPoints << status.value(QStringLiteral("checkPoint")).toInteger();
        }
        QVERIFY2(checkPoints.size() >= 3, qPrintable(QString::number(checkPoints.size())));
        for (qsizetype i = 1; i < checkPoints.size(); ++i)
            QVERIFY(checkPoints.at(i) > checkPoints.at(i - 1));
        QVERIFY(!statuses.isEmpty());
        QCOMPARE(statuses.last().value(QStringLiteral("state")).toInteger(), qint64(vplat::ServiceStopped));

        // The next start finds the registration: it does not register again.
        QVERIFY(faults.clear());
        QCOMPARE(agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(agent.waitForLog(
            QStringLiteral("VM is already registered, update info and start monitoring once sysprep is done"),
            InstalledAgent::kStartBoundMs));
        QCOMPARE(agent.server().journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 1);
        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstStopWriteE2e, "stopwrite")
#include "tst_stopwrite.moc"
