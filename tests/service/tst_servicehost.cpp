/*
 * Drives the installed agent program through its command-line verbs and checks what it leaves on a
 * simulated host: service records, journal events, logs, dumps and status files. Before each test
 * function or data row, init writes the platform settings and freshHost builds an empty host;
 * afterwards cleanup kills leftover services. The agent and the manager's runner are separate
 * processes, so the tests do not see their progress directly: they wait on the "scm" journal or
 * poll the live log, then compare. Faults injected into the shared host make single operations
 * fail. Several tests depend on the time scale, which shortens the program's long waits.
 */
#include "minidumpreader.h"
#include "scmjournal.h"
#include "testfiles.h"
#include "testbounds.h"
#include "testinstall.h"
#include "testprocesses.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/namedevents.h"
#include "vplat/statefiles.h"
#include "vplat/credentialstore.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <csignal>

// The installed agent executable as the command-line tool and as the service that the
// service control stand-in launches, on a simulated host shared with this process.
class TstServiceHost : public QObject {
    Q_OBJECT

    TestInstall m_install;
    // A placeholder until freshHost assigns a newly created host; init does that before a test
    // body runs, so tests see only the created one.
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    // The key for the manager's queries and for the journal filters, and also the display name and
    // description that the install verb is expected to set.
    const QString m_service = QStringLiteral("Velmora Agent");

    // Goes through the host installed in this process, so it answers for the host that freshHost
    // installed last. Call it anew instead of keeping the reference over a freshHost.
    vplat::ServiceControl &scm() { return vplat::Host::instance().services(); }
    // Lies below the host root, so freshHost removes the previous test's logs and dumps along with
    // the host.
    QString dataDir() const { return m_install.hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent"); }
    QString logDir() const { return dataDir() + QStringLiteral("/Log"); }
    QString dumpDir() const { return dataDir() + QStringLiteral("/CrashDump"); }

    // The tilde name belongs to a log still being written. After a clean stop the same log is
    // found as Velmora.log, so tests read this one while the service runs and the other one once
    // it has ended.
    QString liveLog() const { return readText(logDir() + QStringLiteral("/~Velmora.log")); }

    // Returns bare file names without the folder, so callers put logDir() in front to read one.
    // The pattern "*.log" also matches the live log and the crash and unclosed logs.
    QStringList logFiles(const QString &pattern) const
    {
        return QDir(logDir()).entryList({pattern}, QDir::Files);
    }

    // Runs the agent to its end and blocks meanwhile, so it suits verbs that return by themselves.
    // A test that must act while the program is running starts a QProcess of its own instead. The
    // bound is in real milliseconds, not scaled ones.
    TestInstall::Result agent(const QStringList &arguments, int timeoutMs = 60000)
    {
        return m_install.run(QStringLiteral("velmora-agent"), arguments, timeoutMs);
    }

    // Asks only whether the manager finds a configuration, hence no place to store it.
    bool installed() { return scm().config(m_service, nullptr); }

    // Gives 0 when the status cannot be had, for instance for a service that is not installed.
    // That equals none of the service states, so comparing with ServiceStopped fails for a missing
    // service instead of passing.
    quint32 state()
    {
        vplat::ServiceStatus status;
        return scm().status(m_service, &status) ? status.currentState : 0;
    }

    // Fixed to the agent's service name. A test with a service of another name, as in
    // machineRestart, calls scmEvents itself.
    QList<QJsonObject> journal(const QString &event) { return scmEvents(m_host, m_service, event); }

    // Whether the process has not ended yet; one that ended and waits to be reaped has.
    static bool processRuns(qint64 pid)
    {
        // The second field of the stat line is the program name in parentheses, which may itself
        // hold blanks or parentheses, so the last ')' is searched. In "4711 (velmora-agent) S 1"
        // it is at index 19 and the state letter at 21. An empty text gives -1 and thus false.
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const int close = stat.lastIndexOf(')');
        return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z' && stat.at(close + 2) != 'X';
    }

    // Keeps the journal's order, so first() is the earliest report of that state and the size
    // tells how often the service reached it. Since only stored reports are journaled, a refused
    // one is not counted.
    QList<QJsonObject> statusReports(quint32 state)
    {
        QList<QJsonObject> found;
        const QList<QJsonObject> reports = journal(QStringLiteral("status"));
        for (const QJsonObject &report : reports) {
            if (quint32(report.value(QStringLiteral("state")).toInteger()) == state)
                found << report;
        }
        return found;
    }

    // The predicate ignores the event it is handed and asks the caller's condition, which may look
    // at the whole journal or at state(). The condition therefore has to hold for good once
    // reached, or a short-lived state could be missed.
    bool waitForJournal(const std::function<bool()> &condition, int timeoutMs = 30000)
    {
        return m_host.journal().waitFor(QStringLiteral("scm"), [&](const QJsonObject &) { return condition(); },
                                        timeoutMs);
    }

    // The stop verb exits 0 also when its (scaled) waits end before the service does: a
    // loaded machine may take longer to end the agent and its process, so the end is
    // awaited here with a bound of its own.
    bool stopTheService()
    {
        // The tool's exit code comes first: if the verb fails, the two-minute wait is not begun.
        return agent({QStringLiteral("--stop")}).exitCode == 0
               && waitForJournal([&] { return state() == vplat::ServiceStopped; }, 120000);
    }

    // Ends what a test left running: only processes this test's host launched.
    void killServiceProcesses()
    {
        // Reads the service database file itself, because the process ids of the runner and of the
        // service are needed, whatever state the service reports. A missing or unreadable file
        // yields an empty object and the loop does nothing.
        const QJsonObject services = QJsonDocument::fromJson(
            readText(m_install.hostRoot() + QStringLiteral("/scm.json")).toUtf8()).object().value("services").toObject();
        // The runner's id stands before the service's, so the runner is killed first and cannot
        // start the service once more when its process dies.
        for (const QJsonValue &value : services) {
            const QJsonObject record = value.toObject();
            for (const char *key : {"runnerPid", "pid"}) {
                // A missing key reads as 0. The check for a positive id matters because kill with
                // 0 would signal this test's own process group, and a negative number another
                // group.
                const qint64 pid = record.value(QLatin1String(key)).toInteger();
                if (pid > 0)
                    ::kill(pid_t(pid), SIGKILL);
            }
        }
    }

    // Replaces the host with an empty one. The order counts: programs of the old host end first,
    // then its folder goes, then the new host is created in the same place and made the one this
    // process uses.
    void freshHost()
    {
        // The last test's service, ended or not, has no host to write into afterwards.
        velmora::test::endHostPrograms(m_install.hostRoot(), velmora::test::kChildRunBoundMs);
        // Without this, the old service database, journal and logs would remain and upset tests
        // that count events or files.
        QDir(m_install.hostRoot()).removeRecursively();
        // The same root path is used again, so the paths built from hostRoot() stay valid over the
        // whole run.
        m_host = vplat::sim::SimHost::create(m_install.hostRoot());
        QVERIFY(m_host.isValid());
        // From here on vplat::Host::instance(), and with it scm(), refers to the new host in this
        // process too. The launched programs reach the same host through its root folder.
        m_host.installInThisProcess();
    }

    // No cloud: a VM's metadata collectors meet a closed local port.
    void writeIni(double timeScale)
    {
        // One address serves the three providers, so the collectors' outcome does not depend on
        // whether the test machine is itself a cloud VM.
        const QString closed = QStringLiteral("127.0.0.1:9");
        QVERIFY(m_install.writePlatformIni(QStringLiteral("simulated"), timeScale,
                                           {{QStringLiteral("metadata/aws"), closed},
                                            {QStringLiteral("metadata/azure"), closed},
                                            {QStringLiteral("metadata/gcp"), closed}}));
    }

private Q_SLOTS:
    // The installation is made once and shared by the tests, so a test that changes a file in it
    // has to have that undone in init or cleanup.
    void initTestCase()
    {
        QVERIFY(m_install.isValid());
        QString error;
        QVERIFY2(m_install.install(&error), qPrintable(error));
    }

    // Qt Test calls this before each test function and before each data row, so rows do not see
    // one another's services or logs.
    void init()
    {
        // At 0.01 a wait of 60000 ms takes 600 ms and one of 20000 ms takes 200 ms. Tests with
        // long retry loops write the file again with 0.001.
        writeIni(0.01);
        freshHost();
        // This file is in the installation folder, which freshHost does not touch, so an earlier
        // failure's status would otherwise still be there.
        QFile::remove(m_install.installDir() + QStringLiteral("/installstatus.txt"));
    }

    // Runs after a failed test as well, so neither a service still running nor a moved provider
    // file reaches the next test.
    void cleanup()
    {
        killServiceProcesses();
        // The file is absent only if the test moved it away. Without the rename back, the agent's
        // module would fail to start in the tests that follow.
        if (!QFileInfo::exists(m_install.program(QStringLiteral("legacy.so"))))
            QFile::rename(m_install.program(QStringLiteral("legacy.so.away")), m_install.program(QStringLiteral("legacy.so")));
    }

    // A row gives the arguments, whether the service exists before and after, a text that the
    // output must hold and, if not empty, a value that it must not hold.
    void verbTable_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("installedBefore");
        QTest::addColumn<bool>("installedAfter");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("secret");

        QTest::newRow("install") << QStringList{"--install"} << false << true
                                 << "Service config for Crash recovery action succeeded" << QString();
        // Blanks and letter case do not hinder the recognition of the verb, yet the log line keeps
        // the argument just as it was given.
        QTest::newRow("install, letter case and blanks") << QStringList{"  --INSTALL  "} << false << true
                                                         << "Started with arguments \"  --INSTALL  \"" << QString();
        // 1073 is the Windows code for a service that already exists. The existing service stays
        // installed.
        QTest::newRow("install over the installed service") << QStringList{"--Install"} << true << true
                                                            << "Failed to create service. Error:  1073" << QString();
        QTest::newRow("uninstall") << QStringList{"--uninstall"} << true << false << "Going to uninstall the service"
                                   << QString();
        // 1060 is the Windows code for a service that does not exist. Like the other refusals in
        // this table it still leaves the tool with exit code 0.
        QTest::newRow("uninstall when absent") << QStringList{" --UNINSTALL"} << false << false
                                               << "Failed to open service for UnInstall opertaion: Error:  1060"
                                               << QString();
        // The expected text comes from the uninstall half, and the service being there afterwards
        // proves the install half.
        QTest::newRow("reinstall") << QStringList{"--reinstall"} << true << true << "Going to uninstall the service"
                                   << QString();
        QTest::newRow("stop when absent") << QStringList{" --stop "} << false << false
                                          << "Service is not installed, cannot stop it" << QString();
        QTest::newRow("stop when stopped") << QStringList{"--STOP"} << true << true << "Agent Service is not running"
                                           << QString();
        QTest::newRow("start when absent") << QStringList{"--start"} << false << false
                                           << "Service is not installed, cannot start it" << QString();
        // The closing quote right after the verb is part of the expected text: the second argument
        // "x" must not follow it in the log.
        QTest::newRow("unknown verb") << QStringList{"--version", "x"} << false << false
                                      << "Started with arguments \"--version\"" << QString();
        // The first argument is a console option without --exec, and here it is replaced by ######
        // as a whole. The user name is the value looked for, so not only passwords have to stay
        // out.
        QTest::newRow("console option without --exec")
            << QStringList{"--template", "--authUser", "alice", "--authPWD", "pw-8812"} << false << false
            << "Started with arguments \"######\"" << "alice";
        // The service is absent, so nothing is started; the row is about the log line, which ends
        // after the verb and leaves out the token.
        QTest::newRow("start values are masked")
            << QStringList{"--start", "--vmregister", "--authToken", "tok-5531"} << false << false
            << "Started with arguments \"--start\"" << "tok-5531";
    }

    // Runs one verb on a host brought into the wanted starting state, then compares the exit code,
    // the service's presence and the output.
    void verbTable()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, installedBefore);
        QFETCH(bool, installedAfter);
        QFETCH(QString, logged);
        QFETCH(QString, secret);

        if (installedBefore)
            QVERIFY(agent({QStringLiteral("--install")}).exitCode == 0);
        // Confirms the starting state, so that "absent afterwards" cannot be met by an install
        // that did not work in the first place.
        QCOMPARE(installed(), installedBefore);

        const TestInstall::Result run = agent(arguments);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        // Holds for the refused verbs too: a row's failure shows in its logged text, not in the
        // exit code.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(installed(), installedAfter);
        // Both channels are joined, so the check does not depend on which of them a message is
        // written to, and a secret is looked for in both.
        const QString output = QString::fromLocal8Bit(run.err + run.out);
        QVERIFY2(output.contains(logged), qPrintable(output));
        if (!secret.isEmpty())
            QVERIFY2(!output.contains(secret), qPrintable(output));
    }

    void installConfiguration_data()
    {
        QTest::addColumn<bool>("workstation");
        QTest::newRow("workstation") << true;
        QTest::newRow("server") << false;
    }

    // Installs on a workstation and on a server and reads back the record that the manager holds.
    // The two differ in the delayed automatic start.
    void installConfiguration()
    {
        QFETCH(bool, workstation);
        // The system has to be set before the install, since the verb chooses the start mode from
        // it.
        QVERIFY(m_host.machine().setOs(workstation ? QStringLiteral("Windows 10 Enterprise")
                                                   : QStringLiteral("Windows Server 2022 Datacenter"),
                                       {10, 0, workstation ? 19045 : 20348}, workstation));
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);

        vplat::ServiceConfig config;
        QString description;
        // Starts with the opposite of the expected value. On a workstation it is true and false is
        // expected, so a query that leaves it untouched fails the comparison below.
        bool delayed = workstation;
        QVERIFY(scm().config(m_service, &config, &description, &delayed));
        QCOMPARE(config.displayName, m_service);
        QCOMPARE(description, m_service);
        QCOMPARE(config.binaryPath, m_install.program(QStringLiteral("velmora-agent")));
        QCOMPARE(config.account, QStringLiteral(".\\LocalSystem"));
        QCOMPARE(config.dependencies, (QStringList{"TermService", "Winmgmt"}));
        QCOMPARE(config.serviceType, vplat::ServiceWin32OwnProcess);
        QCOMPARE(config.startType, vplat::ServiceAutoStart);
        QCOMPARE(config.errorControl, vplat::ServiceErrorNormal);
        // Only a server gets the delayed start.
        QCOMPARE(delayed, !workstation);

        vplat::FailureActions actions;
        QVERIFY(scm().failureActions(m_service, &actions));
        // 86400 seconds are one day, the time after which the failure count starts over.
        QCOMPARE(actions.resetPeriodSec, 86400u);
        QCOMPARE(actions.actions.size(), 6);
        // Entries 0 to 4 have type 1, a restart, and entry 5 has type 0, no action. So five
        // failures are answered with a restart after 60000 ms and the sixth ends the series.
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(actions.actions.at(i).type, i < 5 ? 1u : 0u);
            QCOMPARE(actions.actions.at(i).delayMs, 60000u);
        }
    }

    // One whole life of the service: install, start with a command, run, look at it from a second
    // tool, stop, uninstall. The journal and the log are checked at each stage.
    void startStopEndToEnd()
    {
        const QString token = QStringLiteral("tok-e2e-4471");
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        // The token is handed over so that its absence from the log can be checked further down.
        const TestInstall::Result start = agent({QStringLiteral("--start"), QStringLiteral("--vmregister"),
                                                 QStringLiteral("--authToken"), token,
                                                 QStringLiteral("--overrideMultiuser")});
        QCOMPARE(start.exitCode, 0);
        QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        QCOMPARE(journal(QStringLiteral("launched")).size(), 1);
        // value(0) gives an empty object if no such report exists, so the test fails in the
        // comparison instead of stopping at an index out of range.
        const QJsonObject pending = statusReports(vplat::ServiceStartPending).value(0);
        // 0x105 is the 0x5 of the running report plus 0x100, so one control is accepted only while
        // the start is pending.
        QCOMPARE(pending.value(QStringLiteral("controlsAccepted")).toInteger(), 0x105);
        QCOMPARE(statusReports(vplat::ServiceRunning).first().value(QStringLiteral("controlsAccepted")).toInteger(),
                 0x5);
        QCOMPARE(state(), vplat::ServiceRunning);

        // Name, program, "--start" and the four entries of the command.
        QTRY_VERIFY_WITH_TIMEOUT(liveLog().contains(QLatin1String("About to start agentmodule")), 60000);
        // Read once, after the awaited line has appeared, so the checks below look at the same
        // text. The lines they look for have to be written before that one.
        const QString log = liveLog();
        QVERIFY(log.contains(QLatin1String("Service started with number of arguments ( 7 )")));
        // The log joins the entries with '*' and closes the quote after --vmregister, so the
        // token's option is not shown either.
        QVERIFY(log.contains(QLatin1String("Service started with  \"--start*--vmregister\"")));
        QVERIFY(log.contains(QLatin1String("VM (with no template) registration got MultiUser Override flag")));
        QVERIFY(log.contains(QLatin1String("SecuredCredentials  Value:  \"0\"")));
        QVERIFY(!log.contains(token));

        // A second program opens the same host by its root folder, which shows that the state is
        // shared between processes and not only kept in this one.
        const TestInstall::Result status = m_install.run(
            QStringLiteral("velmora-hostctl"), {QStringLiteral("--root"), m_install.hostRoot(), QStringLiteral("services"),
                                                QStringLiteral("status"), m_service});
        QCOMPARE(status.exitCode, 0);
        QVERIFY(status.out.contains("state: RUNNING (4)"));
        QVERIFY(status.out.contains("startType: AUTO_START (2)"));

        // The order matters: the closed log, the missing tilde name and the exit event are there
        // only after the stop has been carried through.
        QVERIFY(stopTheService());
        // The stopped state and the runner's record of the process end are separate facts, so the
        // event gets a wait of its own.
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
        QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
        QVERIFY(QFileInfo::exists(logDir() + QStringLiteral("/Velmora.log")));
        QVERIFY(!QFileInfo::exists(logDir() + QStringLiteral("/~Velmora.log")));
        QVERIFY(readText(logDir() + QStringLiteral("/Velmora.log")).contains(QLatin1String("Service stopped")));
        // A clean stop must leave no dump behind.
        QVERIFY(QDir(dumpDir()).entryList({QStringLiteral("*.dmp")}, QDir::Files).isEmpty());

        QCOMPARE(agent({QStringLiteral("--uninstall")}).exitCode, 0);
        QVERIFY(!installed());
    }

    // A status report the manager did not store fails, and the stopped one is made again:
    // the service's end is no crash (the runner journals one of the two for each end), so
    // no failure action starts it once more.
    void unstoredStopReportIsMadeAgain()
    {
        // The service is brought to running before the faults are set, so that they meet reports
        // of the stop alone.
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        // The manager does not store the first stop pending report (the stop's later steps
        // report their own) and the first stopped one.
        for (const quint32 state : {vplat::ServiceStopPending, vplat::ServiceStopped})
            QVERIFY(m_host.faults().inject(QStringLiteral("scm"), QStringLiteral("setServiceStatus"),
                                           {{QStringLiteral("state"), state}}, vplat::ErrorIoDevice, 1));
        // A failing QVERIFY returns from the test at once; the guard removes the faults on that
        // path too.
        const auto clear = qScopeGuard([this] { m_host.faults().clear(); });
        QVERIFY(stopTheService());
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
        // Nothing left pending means that both faults were really met. Otherwise the test could
        // pass without a report ever having been refused.
        QCOMPARE(m_host.faults().pending(), 0);
        QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
        // Only what was stored is journaled: no first stop pending report, the stopped one
        // once.
        for (const QJsonObject &pending : statusReports(vplat::ServiceStopPending))
            QVERIFY(pending.value(QStringLiteral("checkPoint")).toInteger() > 1);
        // Exactly one: the refused attempt left no record, and the service did not report the stop
        // again after it had been stored.
        QCOMPARE(statusReports(vplat::ServiceStopped).size(), 1);
    }

    // The running report is made again as the stopped one is: unstored, the manager takes
    // the service for starting, refuses its stop and reads its end as a crash.
    void unstoredRunningReportIsMadeAgain()
    {
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        // The fault is set before the start and matches only the running state of this service, so
        // the start pending reports pass. It fails two attempts, and the third is stored.
        QVERIFY(m_host.faults().inject(
            QStringLiteral("scm"), QStringLiteral("setServiceStatus"),
            {{QStringLiteral("service"), m_service}, {QStringLiteral("state"), qint64(vplat::ServiceRunning)}},
            vplat::ErrorIoDevice, 2));
        const auto clear = qScopeGuard([this] { m_host.faults().clear(); });
        QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        // Both refusals have been used up, so the running report in the journal comes from a later
        // attempt.
        QCOMPARE(m_host.faults().pending(), 0);
        QVERIFY(stopTheService());
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
        QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
        // The two refused attempts are not journaled, which leaves the one that was stored.
        QCOMPARE(statusReports(vplat::ServiceRunning).size(), 1);
    }

    // A start the manager did not take is no start: the tool says so and fails, so that
    // its caller does not wait for a service that never comes.
    void refusedStartFailsTheTool_data()
    {
        // The columns are the parts of the injected fault: where it happens, the field and value
        // it matches, and the error code that the tool has to print.
        QTest::addColumn<QString>("facility");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("matchKey");
        QTest::addColumn<QString>("matchValue");
        QTest::addColumn<qint64>("code");
        QTest::newRow("refused by the manager") << "scm"
                                                << "startService"
                                                << "service" << m_service << qint64(vplat::ErrorAccessDenied);
        // Here the failure lies one layer lower, in reading the service database file, yet it has
        // to come out of the tool as a failed start with the same code.
        QTest::newRow("database does not take it")
            << "stateFiles"
            << "read"
            << "name" << vplat::ServiceControl::databaseFileName() << qint64(vplat::ErrorIoDevice);
    }

    void refusedStartFailsTheTool()
    {
        QFETCH(QString, facility);
        QFETCH(QString, operation);
        QFETCH(QString, matchKey);
        QFETCH(QString, matchValue);
        QFETCH(qint64, code);
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        // Set only after the install has ended, because the install works on the same database and
        // could use up the fault meant for the start.
        QVERIFY(m_host.faults().inject(facility, operation, {{matchKey, matchValue}}, code));
        const auto clear = qScopeGuard([this] { m_host.faults().clear(); });
        const TestInstall::Result start = agent({QStringLiteral("--start")});
        QVERIFY2(start.finished, qPrintable(start.describe()));
        // Shows that the start ran into the fault, so the exit code checked next is due to it.
        QCOMPARE(m_host.faults().pending(), 0);
        QVERIFY2(start.exitCode != 0, qPrintable(start.describe()));
        const QString output = QString::fromLocal8Bit(start.err + start.out);
        // The injected code has to arrive unchanged: the row with ErrorIoDevice expects "Start
        // operation: Error:  1117".
        QVERIFY2(output.contains(QStringLiteral("Start operation: Error:  %1").arg(code)), qPrintable(output));
        QVERIFY2(!output.contains(QLatin1String("Service is started")), qPrintable(output));
        // A refused start must leave no trace that a later run could take for a request.
        QVERIFY(journal(QStringLiteral("startRequested")).isEmpty());
        QCOMPARE(state(), vplat::ServiceStopped);
    }

    // Starts the service with its output in a pipe, then sends it the shutdown control in place of
    // the stop verb.
    void shutdownControlStopsTheService()
    {
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        // Whoever reads the tool's output sees it end while the service runs on.
        const TestInstall::Result piped =
            m_install.run(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"), QStringLiteral("\"$0\" --start 2>&1 | cat"),
                           m_install.program(QStringLiteral("velmora-agent"))},
                          20000);
        // cat ends only when the last holder of the pipe's writing end has closed it. Had the
        // service kept the tool's output open, the pipeline would outlast the 20000 ms. The exit
        // code is cat's, so it is the finished flag that tells about the tool.
        QVERIFY2(piped.finished && piped.exitCode == 0, qPrintable(piped.describe()));
        QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        // Control 5 is the shutdown control. It is sent through the host tool because the agent's
        // own --stop verb goes another way, with another log line.
        const TestInstall::Result shutdown = m_install.run(
            QStringLiteral("velmora-hostctl"), {QStringLiteral("--root"), m_install.hostRoot(), QStringLiteral("services"),
                                                QStringLiteral("control"), m_service, QStringLiteral("5")});
        QCOMPARE(shutdown.exitCode, 0);
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
        QVERIFY(readText(logDir() + QStringLiteral("/Velmora.log"))
                    .contains(QLatin1String("********** System is being shutdown ************")));
        QCOMPARE(state(), vplat::ServiceStopped);
    }

    // A restart of the machine gives every running service the shutdown control and waits
    // for it to end: the agent takes the control and ends as a stop ends; a service that
    // ignores it is killed at the restart's deadline, which the journal says. The agent
    // starts again with the machine.
    void machineRestart_data()
    {
        QTest::addColumn<bool>("agentService");
        QTest::newRow("agent takes the shutdown control") << true;
        QTest::newRow("service ignores it") << false;
    }
    void machineRestart()
    {
        // Both rows share the restart itself; they differ in which service runs and in what the
        // journal must say about its end.
        QFETCH(bool, agentService);
        QString name = m_service;
        if (agentService) {
            QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
            QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
            QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        } else {
            // The script replaces its shell with sleep by exec, so the launched process id is that
            // of the sleep, and killing it leaves no child behind.
            name = QStringLiteral("Stubborn");
            // Not started again with the machine: its end is the restart's.
            QVERIFY(startScriptService(name, m_install.root() + QStringLiteral("/stubborn.sh"),
                                       "#!/bin/sh\nexec sleep 120\n", vplat::ServiceDemandStart));
            QVERIFY(waitForJournal([&] { return !scmEvents(m_host, name, QStringLiteral("launched")).isEmpty(); }));
        }
        // Taken before the restart, since the agent is launched again afterwards and the events
        // below have to be matched with the old process.
        const qint64 pid =
            scmEvents(m_host, name, QStringLiteral("launched")).first().value(QStringLiteral("processId")).toInteger();
        // The agent's whole 20 s to end; the service that ignores the control 200 ms.
        const double scale = vplat::timeScale();
        // This sets the scale of this process, where reboot() is called, and not the one in
        // platform.ini. 20000 ms times 0.01 gives the 200 ms for the service that does not react.
        vplat::setTimeScale(agentService ? 1.0 : 0.01);
        // The scale is a setting of the whole process, so it has to be put back even if a check
        // below returns early.
        const auto restored = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        QVERIFY(m_host.machine().reboot());

        const QList<QJsonObject> killed = scmEvents(m_host, name, QStringLiteral("killed"));
        if (agentService) {
            QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
            QCOMPARE(journal(QStringLiteral("exited")).first().value(QStringLiteral("processId")).toInteger(), pid);
            QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
            QVERIFY(killed.isEmpty());
            // The first running report is from before the restart, so the second one shows that
            // the agent came up again with the machine.
            QVERIFY(waitForJournal([&] { return statusReports(vplat::ServiceRunning).size() >= 2; }, 120000));
            // The ended instance's log, whatever name the new one's start gave it.
            const QString oldLines = QStringLiteral("(PID: %1)").arg(pid);
            // The process id and the shutdown line have to be in the same file; found in two
            // different logs they would prove nothing about the old instance.
            bool shutdownLogged = false;
            for (const QString &file : logFiles(QStringLiteral("*.log"))) {
                const QString text = readText(logDir() + QLatin1Char('/') + file);
                shutdownLogged = shutdownLogged
                                 || (text.contains(oldLines)
                                     && text.contains(QLatin1String("********** System is being shutdown ************")));
            }
            QVERIFY(shutdownLogged);
            QCOMPARE(agent({QStringLiteral("--stop")}).exitCode, 0);
        } else {
            // One kill, of the very process launched before, with the restart given as the reason.
            QCOMPARE(killed.size(), 1);
            QCOMPARE(killed.first().value(QStringLiteral("processId")).toInteger(), pid);
            QCOMPARE(killed.first().value(QStringLiteral("reason")).toString(), QStringLiteral("restart"));
            // The runner records a killed process as crashed, so an "exited" event must be missing
            // here.
            QVERIFY(waitForJournal([&] { return !scmEvents(m_host, name, QStringLiteral("crashed")).isEmpty(); }));
            QVERIFY(scmEvents(m_host, name, QStringLiteral("exited")).isEmpty());
        }
    }

    // Lets the service crash on request and follows the traces: the runner's event, the dump, the
    // restart and the renamed log.
    void crashTestLeavesOneDump()
    {
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start"), QStringLiteral("--crash-test")}).exitCode, 0);
        // 60000 ms scaled, then the runner's restart after 60000 ms scaled.
        QVERIFY(waitForJournal([&] { return journal(QStringLiteral("launched")).size() >= 2; }));
        // Two launches but one crash: the restarted instance must not crash in its turn.
        const QList<QJsonObject> crashed = journal(QStringLiteral("crashed"));
        QCOMPARE(crashed.size(), 1);
        QCOMPARE(crashed.first().value(QStringLiteral("exitStatus")).toString(), QStringLiteral("crash"));
        // For a process ended by a signal the recorded exit code is the signal's number, 11 for
        // SIGSEGV on Linux.
        QCOMPARE(crashed.first().value(QStringLiteral("exitCode")).toInteger(), qint64(SIGSEGV));

        const QStringList dumps = QDir(dumpDir()).entryList({QStringLiteral("*.dmp")}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        MinidumpReader dump;
        QVERIFY2(dump.read(dumpDir() + QLatin1Char('/') + dumps.first()), qPrintable(dump.error));
        QCOMPARE(dump.bytes.left(4), QByteArray("MDMP"));
        // Only the low 16 bits hold the format's version; the high half is left to the writer and
        // is not compared.
        QCOMPARE(dump.version & 0xFFFF, vplat::minidump::Version);
        QCOMPARE(dump.streamCount, 4u);
        // The header of a minidump is 32 bytes long, so the stream directory follows it without a
        // gap.
        QCOMPARE(dump.directoryRva, 32u);
        QCOMPARE(dump.exceptionCode, vplat::minidump::ExceptionAccessViolation);
        // Ties the dump to the process that the journal calls crashed, not to the instance running
        // now.
        QCOMPARE(qint64(dump.processId), crashed.first().value(QStringLiteral("processId")).toInteger());

        // The restarted instance finds the crashed run's live log and keeps it as a crash log.
        QVERIFY(waitForJournal([&] { return statusReports(vplat::ServiceRunning).size() >= 2; }));
        // Polled, because the new instance renames the log in its own process and no journal event
        // is waited for that tells when.
        QTRY_COMPARE_WITH_TIMEOUT(logFiles(QStringLiteral("*.crash.log")).size(), 1, 20000);
        QVERIFY(readText(logDir() + QLatin1Char('/') + logFiles(QStringLiteral("*.crash.log")).first())
                    .contains(QLatin1String("Got crash test request, will crash in a minute, hold on tight!")));

        QVERIFY(stopTheService());
        // Counted again after the stop: neither the second run nor its end added a dump.
        QCOMPARE(QDir(dumpDir()).entryList({QStringLiteral("*.dmp")}, QDir::Files).size(), 1);
    }

    // A row gives the command, whether an installer's event exists, the exact content of
    // installstatus.txt and a text for the log.
    void installerStatus_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("eventCreated");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("logged");
        const QByteArray failed = "{\n    \"message\": \"Failed to initialize agent module, service will not start\",\n"
                                  "    \"result\": 9\n}\n";
        QTest::newRow("failed start") << QStringList{"--start"} << true << failed << "signaled event for installer";
        // A start that failed has no keys: it deletes nothing, the data folder with the log
        // in it stays, and the installer hears why.
        QTest::newRow("failed unregistration")
            << QStringList{"--start", "--unregister"} << true
            << QByteArray("{\n    \"message\": \"The agent did not start (the OpenSSL legacy provider did not load): "
                          "it is not unregistered and nothing is deleted; run the unregistration again\",\n"
                          "    \"result\": 8\n}\n")
            << "it is not unregistered and nothing is deleted";
        // The module fails before the command runs: a failed start, not the command's outcome.
        QTest::newRow("credential command that never ran")
            << QStringList{"--start", "--secureCred", "--domainAdmin", "CORP\\joiner", "--domainPWD", "pw-3391"} << true
            << failed << "Failed to initialize agent module, service will not start";
        // Without the event the status file is written all the same. 2 is the Windows code for
        // something not found, here the event that nobody created.
        QTest::newRow("no installer waiting") << QStringList{"--start"} << false << failed
                                              << "Failed to open event for installer signalling 2";
    }

    // A module that cannot start (its OpenSSL provider is missing) closes the service
    // through the installer hand-off.
    void installerStatus()
    {
        QFETCH(QStringList, command);
        QFETCH(bool, eventCreated);
        QFETCH(QByteArray, content);
        QFETCH(QString, logged);

        // The test plays the installer: it creates this event under the agreed name and later
        // looks whether the service has set it.
        const QString event = QStringLiteral("Global\\installVelmoraAgent");
        vplat::NamedEvents &events = vplat::Host::instance().namedEvents();
        if (eventCreated)
            QVERIFY(events.create(event));
        // Taking the provider away makes the module's start fail. cleanup puts the file back, so
        // nothing has to be undone here.
        QVERIFY(QFile::rename(m_install.program(QStringLiteral("legacy.so")),
                              m_install.program(QStringLiteral("legacy.so.away"))));
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        // The tool succeeds although the service will fail: it answers for the start request, and
        // the module's failure comes later in the service process.
        QCOMPARE(agent(command).exitCode, 0);

        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
        // Set if it was created beforehand; if not, the service must not have created it itself.
        QCOMPARE(events.isSet(event), eventCreated);
        // Compared as a whole, so a change of wording, order or indentation in the status file
        // fails the test.
        QCOMPARE(readText(m_install.installDir() + QStringLiteral("/installstatus.txt")).toUtf8(), content);
        const QString log = readText(logDir() + QStringLiteral("/Velmora.log"));
        if (logged.isEmpty())
            QVERIFY(!QDir(logDir()).exists());
        else
            QVERIFY2(log.contains(logged), qPrintable(log));
        QVERIFY(!log.contains(QLatin1String("pw-3391")));
        // A module that does not start is an orderly end. Taken for a crash, it would set off the
        // restart actions.
        QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
        QCOMPARE(state(), vplat::ServiceStopped);
    }

    // On a machine that was never registered the credential commands store and test
    // nothing, and the service stops.
    void credentialCommandsUnregistered_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QByteArray>("testStatus");   // adsconnectstatus.txt; empty: none
        QTest::newRow("store") << QStringList{"--start", "--secureCred", "--domainAdmin", "CORP\\joiner", "--domainPWD",
                                              "pw-3391"}
                               << "Key not found, template has to be registered to perform this operation: "
                               << QByteArray();
        // The status of a test that did not run says so: an earlier test's must not pass
        // for its outcome.
        QTest::newRow("test") << QStringList{"--start", "--secureCred", "--testConnect", "OU=VDI,DC=corp"}
                              << "Credential key to test ADsOpenObject is Empty"
                              << QByteArray("{\n    \"message\": \"The test did not run: the machine is not "
                                            "registered (no key for the secured vault)\",\n    \"result\": false\n}\n");
    }

    // Runs a credential command through the service on a fresh host, which has no registration,
    // and waits for the service to end by itself.
    void credentialCommandsUnregistered()
    {
        QFETCH(QStringList, command);
        QFETCH(QString, logged);
        QFETCH(QByteArray, testStatus);
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        const QString status = m_install.installDir() + QStringLiteral("/adsconnectstatus.txt");
        // Plants a positive result from before. The store command has to leave it alone, while the
        // test command has to replace it with its own failure.
        QVERIFY(writeFile(status, "{\"message\": \"an earlier test\", \"result\": true}"));
        QCOMPARE(agent(command).exitCode, 0);
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("exited")).isEmpty(); }));
        const QString log = readText(logDir() + QStringLiteral("/Velmora.log"));
        QVERIFY2(log.contains(logged), qPrintable(log));
        QVERIFY(!log.contains(QLatin1String("pw-3391")));
        QList<vplat::Credential> entries;
        // The listing itself has to succeed, as an empty list from a failed read would look the
        // same as an empty store.
        QVERIFY(vplat::Host::instance().credentials().list(&entries));
        QVERIFY(entries.isEmpty());
        QCOMPARE(readFile(status), testStatus.isEmpty() ? QByteArray("{\"message\": \"an earlier test\", \"result\": true}")
                                                         : testStatus);
        QCOMPARE(state(), vplat::ServiceStopped);
    }

    // With no service there, the restart verb goes through its whole series of start attempts and
    // still ends with exit code 0.
    void restartWhenNotInstalled()
    {
        // 41 waits of 20000 ms would take 820 seconds. At 0.001 each is 20 ms, about 0.8 seconds
        // together. The agent reads the file when it starts, so it is written first.
        writeIni(0.001);
        const TestInstall::Result run = agent({QStringLiteral("--restart")});
        QCOMPARE(run.exitCode, 0);
        const QString log = readText(logDir() + QStringLiteral("/velmorarestart.log"));
        QCOMPARE(log.count(QLatin1String("Stopped the agent service, will start new instance")), 1);
        QCOMPARE(log.count(QLatin1String("About to start the agent service")), 41);
        QCOMPARE(log.count(QLatin1String("Service did not start yet, will try again")), 41);

        // Every start try waits its (scaled) 20000 ms first.
        static const QRegularExpression stamp(QStringLiteral("^(\\S+)  \\(PID.*About to start the agent service"),
                                              QRegularExpression::MultilineOption);
        // The time stamps are taken from the beginnings of the matching lines, in the order of the
        // log.
        QList<QDateTime> tries;
        auto it = stamp.globalMatch(log);
        while (it.hasNext())
            tries << QDateTime::fromString(it.next().captured(1), QStringLiteral("yyyy-MM-ddThh:mm:ss:zzz"));
        // Makes sure that the pattern caught every attempt counted above; with fewer stamps the
        // loop below would check less than it seems to.
        QCOMPARE(tries.size(), 41);
        // 41 attempts have 40 gaps, each of at least 20 ms. A stamp that cannot be parsed gives a
        // distance of 0 and fails as well.
        for (int i = 1; i < tries.size(); ++i)
            QVERIFY2(tries.at(i - 1).msecsTo(tries.at(i)) >= 20, qPrintable(QString::number(i)));
    }

    void restartRunningService()
    {
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        QCOMPARE(agent({QStringLiteral("--restart")}).exitCode, 0);

        // The restart verb has returned, so its stop and its start request are already in the
        // journal.
        const QList<QJsonObject> stopped = statusReports(vplat::ServiceStopped);
        const QList<QJsonObject> starts = journal(QStringLiteral("startRequested"));
        QCOMPARE(stopped.size(), 1);
        // One request comes from --start and one from --restart.
        QCOMPARE(starts.size(), 2);
        // The first start request comes one scaled 20000 ms after the stop.
        QVERIFY(starts.last().value(QStringLiteral("timeMs")).toInteger()
                    - stopped.first().value(QStringLiteral("timeMs")).toInteger()
                >= 200);
        // The restart starts the service without arguments, so a command from the first start is
        // not carried out twice.
        QCOMPARE(starts.last().value(QStringLiteral("argumentCount")).toInteger(), 0);
        const QString log = readText(logDir() + QStringLiteral("/velmorarestart.log"));
        QCOMPARE(log.count(QLatin1String("About to start the agent service")), 1);
        // The tool's return does not mean that the new instance is running yet, so its running
        // report is awaited before the stop.
        QVERIFY(waitForJournal([&] { return statusReports(vplat::ServiceRunning).size() >= 2; }));
        QCOMPARE(agent({QStringLiteral("--stop")}).exitCode, 0);
    }

    // A restart whose old process is still ending after its stop report (held there by
    // the test): by that report its log is closed under its final name, the manager does
    // not count the service stopped while the process lives, and the new instance writes
    // nothing into a file of the old one.
    void restartWaitsForTheOldProcess()
    {
        vplat::NamedEvents &events = vplat::Host::instance().namedEvents();
        const QString hold = vplat::ServiceDispatcher::holdAfterStoppedEvent(m_service);
        // Has to exist before the service reaches its stop report, so it is created before the
        // service is even installed.
        QVERIFY(events.create(hold));
        // Released on every path, so the held process ends by itself.
        const auto release = qScopeGuard([&] { QVERIFY(events.open(hold).set()); });

        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(waitForJournal([&] { return !statusReports(vplat::ServiceRunning).isEmpty(); }));
        const qint64 oldPid = journal(QStringLiteral("launched")).first().value(QStringLiteral("processId")).toInteger();
        // Log lines carry their writer's process id in this form, which lets the checks below tell
        // the two instances apart, whatever the files are called.
        const QString oldLines = QStringLiteral("(PID: %1)").arg(oldPid);
        QTRY_VERIFY_WITH_TIMEOUT(liveLog().contains(QLatin1String("About to start agentmodule")), 60000);

        // Started without waiting, since the verb cannot finish while the old process is held and
        // the test has to look at the state in between.
        QProcess restart;
        restart.setProcessEnvironment(TestInstall::cleanEnvironment());
        restart.setWorkingDirectory(m_install.root());
        restart.start(m_install.program(QStringLiteral("velmora-agent")), {QStringLiteral("--restart")});
        QVERIFY(restart.waitForStarted(10000));
        // Declared after the release guard, so on an early return it runs first: the tool is gone
        // before the old process is let go.
        const auto endRestart = qScopeGuard([&] {
            restart.kill();
            restart.waitForFinished(10000);
        });

        // Looks for the stop report of one given process, so that a report of another instance is
        // not taken for it.
        const auto stoppedBy = [&](qint64 pid) {
            const QList<QJsonObject> reports = statusReports(vplat::ServiceStopped);
            return std::any_of(reports.cbegin(), reports.cend(), [pid](const QJsonObject &report) {
                return report.value(QStringLiteral("pid")).toInteger() == pid;
            });
        };
        QVERIFY(waitForJournal([&] { return stoppedBy(oldPid); }, 120000));
        // The premise of the checks that follow: the stop has been reported while the process is
        // still there.
        QVERIFY(processRuns(oldPid));
        QVERIFY2(!QFileInfo::exists(logDir() + QStringLiteral("/~Velmora.log")),
                 "the live log is still open when the stop is reported");
        const QString closed = readText(logDir() + QStringLiteral("/Velmora.log"));
        QVERIFY(closed.contains(oldLines));
        QVERIFY(closed.contains(QLatin1String("Process exited with retval")));
        // The journal already has the stopped report, but the manager still answers stop pending
        // because the process lives.
        QCOMPARE(state(), vplat::ServiceStopPending);
        vplat::ServiceHandle manager = scm().openManager(vplat::ScManagerConnect);
        vplat::ServiceHandle service = scm().openService(manager, m_service, vplat::ServiceStart);
        // A start at this moment has to be refused. The error is read straight afterwards, before
        // another call can replace it.
        QVERIFY(!scm().start(service, {}));
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceAlreadyRunning);

        // From here the old process can end, and the waiting restart can get its start accepted.
        QVERIFY(events.open(hold).set());
        QVERIFY2(TestInstall::waitForExit(restart, 120000), restart.readAllStandardError().constData());
        QCOMPARE(restart.exitCode(), 0);
        QVERIFY(waitForJournal([&] { return statusReports(vplat::ServiceRunning).size() >= 2; }, 120000));
        const QList<QJsonObject> launches = journal(QStringLiteral("launched"));
        QCOMPARE(launches.size(), 2);
        const QString newLines = QStringLiteral("(PID: %1)").arg(launches.last().value(QStringLiteral("processId")).toInteger());
        // The new instance's id is awaited in the live log first; only then does the absence of
        // the old id say anything.
        QTRY_VERIFY_WITH_TIMEOUT(liveLog().contains(newLines), 60000);
        QVERIFY(!liveLog().contains(oldLines));
        const QStringList files = logFiles(QStringLiteral("*.log"));
        // Goes through the logs under whatever name they have: one file may hold lines of the old
        // process or of the new one, but not of both.
        for (const QString &name : files) {
            const QString text = readText(logDir() + QLatin1Char('/') + name);
            QVERIFY2(!text.contains(oldLines) || !text.contains(newLines), qPrintable(name));
        }
        // An unclosed log would mean that the new instance found a live log left behind by the old
        // one.
        QVERIFY(logFiles(QStringLiteral("*.unclosed.log")).isEmpty());
        QCOMPARE(agent({QStringLiteral("--stop")}).exitCode, 0);
    }

    // A service that ignores every control is asked 11 times and then left running.
    void restartNeverKillsTheService()
    {
        writeIni(0.001);
        // The script is registered under the agent's own service name, so the restart verb deals
        // with it as if it were the agent.
        QVERIFY(startScriptService(m_service, m_install.root() + QStringLiteral("/stubborn.sh"),
                                   "#!/bin/sh\nexec sleep 120\n"));
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("launched")).isEmpty(); }));
        // Remembered to show at the end that it is still this process that is alive.
        const qint64 pid = journal(QStringLiteral("launched")).first().value(QStringLiteral("processId")).toInteger();

        QCOMPARE(agent({QStringLiteral("--restart")}, 120000).exitCode, 0);
        const QString log = readText(logDir() + QStringLiteral("/velmorarestart.log"));
        QCOMPARE(log.count(QLatin1String("Service did not stop yet, will try again")), 11);
        QVERIFY(log.contains(QLatin1String("it is left running and will not be killed")));
        // After the failed stops the verb tries one start and, finding the service running, does
        // not go on to the long series seen without a service.
        QCOMPARE(log.count(QLatin1String("About to start the agent service")), 1);
        QVERIFY(log.contains(QLatin1String("Service is alreay running.")));
        // Signal 0 delivers nothing and only asks whether the process exists. cleanup ends the
        // sleep later.
        QCOMPARE(::kill(pid_t(pid), 0), 0);
        QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
    }

    // Console mode has no clean stop: an interrupt ends it, and the next run keeps the
    // log it left as an unclosed log.
    void consoleRunEndsOnInterrupt()
    {
        // Runs the agent in the console until it is up, interrupts it and hands back its error
        // output. True means that it came up, ended in time and was ended by the signal, not by an
        // exit of its own.
        const auto runConsole = [this](const QStringList &extra, QByteArray *err) {
            QProcess process;
            process.setProcessEnvironment(TestInstall::cleanEnvironment());
            process.setWorkingDirectory(m_install.root());
            process.start(m_install.program(QStringLiteral("velmora-agent")), QStringList{"--exec"} + extra);
            if (!process.waitForStarted(10000))
                return false;
            // The event loop reads the program's output meanwhile, so it never blocks on it.
            const bool up = QTest::qWaitFor(
                [&] {
                    // The process id is required too: on the second run the live log may still be
                    // the first run's, which already holds the awaited line.
                    const QString log = liveLog();
                    return log.contains(QLatin1String("About to start agentmodule"))
                           && log.contains(QStringLiteral("(PID: %1)").arg(process.processId()));
                },
                60000);
            // On Unix this sends SIGTERM, which can be handled, unlike the SIGKILL of kill().
            process.terminate();
            const bool ended = process.waitForFinished(10000);
            *err = process.readAllStandardError();
            // QProcess reports an end by a signal as CrashExit, so an orderly exit would count as
            // a failure here.
            return up && ended && process.exitStatus() == QProcess::CrashExit;
        };
        QByteArray err;
        QVERIFY(runConsole({QStringLiteral("--vmregister"), QStringLiteral("--authToken"), QStringLiteral("tok-c0n")},
                           &err));
        QVERIFY2(err.contains("will register VM ..."), err.constData());
        QVERIFY(!err.contains("tok-c0n"));
        // Still readable under the live name, because the interrupted run had no chance to close
        // and rename it.
        QVERIFY(liveLog().contains(QLatin1String("Launched as EXE")));
        QVERIFY(logFiles(QStringLiteral("*.unclosed.log")).isEmpty());

        QVERIFY(runConsole({}, &err));
        // The second run set the first one's log aside, and its own is still the live log, so
        // there is exactly one.
        QCOMPARE(logFiles(QStringLiteral("*.unclosed.log")).size(), 1);
        QVERIFY(QDir(dumpDir()).entryList({QStringLiteral("*.dmp")}, QDir::Files).isEmpty());
    }

    // A console run whose module cannot start ends on its own, before and without any
    // interrupt, and reports the failure like the service does; the stop report, its last
    // step, finds no status handle and says so on the console, the log being closed.
    void consoleStartFailureEnds()
    {
        QVERIFY(QFile::rename(m_install.program(QStringLiteral("legacy.so")),
                              m_install.program(QStringLiteral("legacy.so.away"))));
        // Nothing interrupts this run, so finishing within the 30000 ms shows that it ends by
        // itself.
        const TestInstall::Result run = agent({QStringLiteral("--exec")}, 30000);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(readText(m_install.installDir() + QStringLiteral("/installstatus.txt")).contains(QLatin1String("\"result\": 9")));
        QVERIFY(QString::fromLocal8Bit(run.err + run.out).contains(QLatin1String("SetServiceStatus returned error")));
    }

    void installationThatDoesNotRead_data()
    {
        QTest::addColumn<QString>("operation");   // the look that fails, every time
        QTest::addColumn<QString>("said");        // "@" stands for the installation folder
        QTest::newRow("its own path does not resolve")
            << "executablePath" << "the path of the running program (/proc/self/exe) does not resolve";
        // It may name other hosts than the built-in ones.
        QTest::newRow("platform.ini does not read") << "readPlatformIni" << "@/platform.ini is there and does not read";
    }

    // A program that cannot read where its installation is, or how it is set up, ends its
    // start, saying why, rather than take every file there (platform.ini, the override, the
    // machine's secrets) for absent, even with the host root in its environment, as the
    // service's runner gives it.
    void installationThatDoesNotRead()
    {
        QFETCH(QString, operation);
        QFETCH(QString, said);
        // The empty match applies to any call of that operation, and 1000 is far more than one
        // start needs, so a repeated try fails like the first.
        QVERIFY(m_host.faults().inject(QStringLiteral("host"), operation, {}, vplat::ErrorIoDevice, 1000));
        const auto clear = qScopeGuard([this] { m_host.faults().clear(); });
        QProcessEnvironment environment = TestInstall::cleanEnvironment();
        environment.insert(QStringLiteral("VELMORA_HOST_ROOT"), m_install.hostRoot());
        environment.insert(QStringLiteral("VELMORA_PLATFORM"), QStringLiteral("simulated"));
        const TestInstall::Result run = m_install.run(QStringLiteral("velmora-agent"), {QStringLiteral("--exec")},
                                                      30000, environment);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        // The message names the folder with links resolved, while the test's path may go through a
        // link, so the canonical form is put in for the "@".
        said.replace(QLatin1Char('@'), QDir(m_install.installDir()).canonicalPath());
        QVERIFY2(QString::fromLocal8Bit(run.err + run.out).contains(said), qPrintable(run.describe()));
        // The start has to end before it creates its data folder, so there is no log either, and
        // the reason is looked for on the console.
        QVERIFY(!QFileInfo::exists(dataDir()));
    }

    // Start arguments that are there and do not read are no empty command: the service
    // never runs without them (they carry the registration's token), and their file stays.
    void startArgumentsThatDoNotRead()
    {
        // Can be set before the install, since it matches only the reading of this service's start
        // arguments and not the steps before it.
        QVERIFY(m_host.faults().inject(QStringLiteral("scm"), QStringLiteral("readStartArguments"),
                                       {{QStringLiteral("service"), m_service}}, vplat::ErrorIoDevice));
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        const QString token = QStringLiteral("tok-kept-9127");
        // The tool still succeeds: the manager took the start, and the arguments are read only
        // later in the launched process.
        QCOMPARE(agent({QStringLiteral("--start"), QStringLiteral("--vmregister"), QStringLiteral("--authToken"), token})
                     .exitCode,
                 0);
        // 1117 is the injected ErrorIoDevice, so the log names the cause of the failed read and
        // not a general failure.
        QTRY_VERIFY_WITH_TIMEOUT(liveLog().contains(QLatin1String("Error registering service main   1117")), 30000);
        QVERIFY(waitForJournal([&] { return !journal(QStringLiteral("launched")).isEmpty(); }));
        // The arguments are kept in a file named after the launch, so the journal's launch id
        // leads to the right one.
        const QString launchId = journal(QStringLiteral("launched")).first().value(QStringLiteral("launchId")).toString();
        QVERIFY(readText(m_install.hostRoot() + QStringLiteral("/scm/launch/") + launchId + QStringLiteral(".args"))
                    .contains(token));
    }

    // Started by hand without arguments it is no service: the dispatcher refuses and the
    // process waits for a start that never comes.
    void serviceModeOutsideTheManager()
    {
        QProcess process;
        process.setProcessEnvironment(TestInstall::cleanEnvironment());
        // The empty argument list chooses service mode, but no runner launched this process, so
        // there is no manager for it to connect to.
        process.start(m_install.program(QStringLiteral("velmora-agent")), {});
        QVERIFY(process.waitForStarted(10000));
        // 1063 is the Windows code for a process that could not connect to the service controller.
        QTRY_VERIFY_WITH_TIMEOUT(liveLog().contains(QLatin1String("Error registering service main   1063")), 20000);
        QCOMPARE(process.state(), QProcess::Running);
        // No service record names this process, so killServiceProcesses would not find it and the
        // test ends it itself.
        process.kill();
        process.waitForFinished(10000);
    }
};

// Registers the class under the name "servicehost". The moc output is included after it because a
// Q_OBJECT class defined in a .cpp file needs its generated code in the same file.
VELMORA_TEST(TstServiceHost, "servicehost")
#include "tst_servicehost.moc"
