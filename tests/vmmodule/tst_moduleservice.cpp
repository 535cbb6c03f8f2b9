/*
 * Runs the installed velmora-agent program through install, start and stop on a simulated host
 * kept in a folder, and judges each run by the logs and journal it leaves there. init() makes a
 * new host for each test; most tests then hand runOnce() the log lines to wait for and get back
 * the finished log. verifyCleanExit() comes last, as it needs a launch in the journal and a
 * service that has already ended. The agent runs in processes of its own, so the tests reach it
 * only by commands, files and the simulated service manager.
 */
#include "sanitizerlogs.h"
#include "scmjournal.h"
#include "testfiles.h"
#include "testbounds.h"
#include "testinstall.h"
#include "testprocesses.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtDebug>

// The installed agent as a service on a simulated host: the whole module starts and
// stops with the service.
class TstModuleService : public QObject {
    Q_OBJECT

    TestInstall m_install;
    // init() replaces this with the host it creates in the install's folder before a test uses it.
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    const QString m_service = QStringLiteral("Velmora Agent");

    QString logDir() const { return m_install.hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/Log"); }
    QString consoleLog() const
    {
        // The file name is the service's name with its space written as %20, so a change of
        // m_service must be made here too.
        return readText(m_install.hostRoot() + QStringLiteral("/scm/Velmora%20Agent.console.log"));
    }

    TestInstall::Result agent(const QStringList &arguments)
    {
        return m_install.run(QStringLiteral("velmora-agent"), arguments, 120000);
    }

    QList<QJsonObject> journal(const QString &event) { return scmEvents(m_host, m_service, event); }

    // The condition ignores the entry it is handed and asks journal() again, so that the event has
    // to belong to this service.
    bool waitForJournal(const QString &event, int timeoutMs = 60000)
    {
        return m_host.journal().waitFor(
            QStringLiteral("scm"), [&](const QJsonObject &) { return !journal(event).isEmpty(); }, timeoutMs);
    }

    // Asks the host installed in this process by init(); 0 stands for a status that could not be
    // read.
    quint32 state()
    {
        vplat::ServiceStatus status;
        return vplat::Host::instance().services().status(m_service, &status) ? status.currentState : 0;
    }

    // Starts the installed service, waits until its live log holds each of the lines, and
    // stops it; the final log. Empty, with a warning, when a line never came or the service
    // did not end; the service is stopped on every path.
    QString runOnce(const QStringList &lines)
    {
        // A failed command gives the empty log without a warning. Callers therefore look first for
        // a line that must be present: an empty log would pass a check that a line is absent.
        if (agent({QStringLiteral("--install")}).exitCode != 0 || agent({QStringLiteral("--start")}).exitCode != 0)
            return QString();
        // The running service writes to the name with "~"; the finished log has the name without
        // it, which is why that one is read only after the "exited" event.
        const QString liveLog = logDir() + QStringLiteral("/~Velmora.log");
        // Rereads the whole log on each poll, as it is still growing, and gives the first line not
        // yet there; an empty string means that all were found.
        const auto firstMissing = [&] {
            const QString text = readText(liveLog);
            for (const QString &line : lines) {
                if (!text.contains(line))
                    return line;
            }
            return QString();
        };
        // Names the launch until the first poll replaces it: when the wait for "launched" fails,
        // && skips the polling and the warning still says what was missing.
        QString missing = QStringLiteral("its launch");
        const bool logged = waitForJournal(QStringLiteral("launched"))
                            && QTest::qWaitFor([&] { return (missing = firstMissing()).isEmpty(); }, 120000);
        // Sent even when a line never came, so that the wait for the exit has something to wait
        // for.
        agent({QStringLiteral("--stop")});
        const bool exited = waitForJournal(QStringLiteral("exited"));
        if (!logged)
            qWarning().noquote() << "The service did not log" << missing;
        if (!exited)
            qWarning() << "The service did not end";
        return logged && exited ? readText(logDir() + QStringLiteral("/Velmora.log")) : QString();
    }

    // A sanitized phase's processes write their reports to the phase's folder: a report of
    // our code, by the phase's rule, fails the test, shown as the phase's check shows it.
    // Qt's word on a thread still running goes to the console log.
    void verifyCleanExit()
    {
        QCOMPARE(state(), vplat::ServiceStopped);
        QVERIFY(journal(QStringLiteral("crashed")).isEmpty());
        const QList<QJsonObject> launches = journal(QStringLiteral("launched"));
        // Without a launch the loop below would check nothing and pass.
        QVERIFY(!launches.isEmpty());
        // Reports are looked up by process id, so a second launch of the service would be checked
        // as well as the first.
        for (const QJsonObject &launch : launches) {
            const QString reports = velmora::test::childSanitizerReportsOfOurs(
                QStringLiteral("velmora-agent"), launch.value(QStringLiteral("processId")).toInteger());
            QVERIFY2(reports.isEmpty(), qPrintable(reports));
        }
        const QString console = consoleLog();
        QVERIFY2(!console.contains(QLatin1String("QThread: Destroyed")), qPrintable(console));
    }

private Q_SLOTS:
    // The program is installed once for all the tests; init() renews only the host's folder.
    void initTestCase()
    {
        QVERIFY(m_install.isValid());
        QString error;
        QVERIFY2(m_install.install(&error), qPrintable(error));
    }

    void init()
    {
        QVERIFY(m_install.writePlatformIni(QStringLiteral("simulated"), 0.01));
        // The last test's service, ended or not, has no host to write into afterwards.
        velmora::test::endHostPrograms(m_install.hostRoot(), velmora::test::kChildRunBoundMs);
        // The old folder goes before the new host is created, so that the journal starts empty and
        // waitForJournal() cannot be satisfied by an event of the previous test.
        QDir(m_install.hostRoot()).removeRecursively();
        m_host = vplat::sim::SimHost::create(m_install.hostRoot());
        QVERIFY(m_host.isValid());
        // Makes vplat::Host::instance(), which state() asks, answer for this new host.
        m_host.installInThisProcess();
        // This file lies in the install folder, which outlives the host's, so one test's overrides
        // would otherwise reach the next.
        QFile::remove(m_install.installDir() + QStringLiteral("/override.ini"));
    }

    // Qt Test calls this after a failed test too, so the provider that legacyProviderMissing()
    // moved away is back for the tests that follow.
    void cleanup()
    {
        const QString away = m_install.program(QStringLiteral("legacy.so.away"));
        if (QFileInfo::exists(away))
            QFile::rename(away, m_install.program(QStringLiteral("legacy.so")));
    }

    void startAndStop()
    {
        // Both lines are awaited before the stop, because the shutdown lines checked below include
        // those of the upload thread.
        const QString log =
            runOnce({QStringLiteral("Agent module running"), QStringLiteral("File upload controller started")});
        QVERIFY2(log.contains(QLatin1String("+ Product          : Velmora")), qPrintable(log));
        // Each search begins where the previous line was found, so the lines must come in this
        // order and not merely be present. A line not found ends the test at once, so the -1 is
        // not used as a start.
        int at = 0;
        for (const char *line : {"About to start agentmodule", "Agent module running", "Service will be stopped",
                                 "AgentModule::unInitialize", "VM Monitoring was not started",
                                 "File uploader thread has stopped running", "Exiting  AgentModule::unInitialize",
                                 "AgentModule::~AgentModule", "Service stopped"}) {
            at = log.indexOf(QLatin1String(line), at);
            QVERIFY2(at >= 0, line);
        }
        verifyCleanExit();
    }

    void uploadsDisabled()
    {
        QFile file(m_install.installDir() + QStringLiteral("/override.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[control]\nuploadlogs=0\n");
        file.close();
        const QString log = runOnce({QStringLiteral("Agent module running")});
        QVERIFY2(log.contains(QLatin1String("Override uploadLogs specified Logs will NOT be uploaded to S3")),
                 qPrintable(log));
        QVERIFY(!log.contains(QLatin1String("File Upload controller")));
        QVERIFY(!log.contains(QLatin1String("Logs will be uploaded every")));
        // startAndStop() finds a line with these words when uploads are on, so their absence here
        // shows that the override was applied.
        QVERIFY(!log.contains(QLatin1String("File uploader thread")));
        verifyCleanExit();
    }

    // A group's name an administrator left without its "]", after the control section: the
    // service starts with what the parser took (no log upload here), and says so.
    void mistypedOverrideFile()
    {
        QVERIFY(writeFile(m_install.installDir() + QStringLiteral("/override.ini"),
                          "[control]\nuploadlogs=0\n[proxy\nhost=proxy.test\n"));
        const QString log = runOnce({QStringLiteral("Agent module running")});
        QVERIFY2(log.contains(QLatin1String("holds a line its parser did not take, the agent goes on with the values "
                                            "it did take")),
                 qPrintable(log));
        QVERIFY(log.contains(QLatin1String("Override uploadLogs specified Logs will NOT be uploaded to S3")));
        QVERIFY(!log.contains(QLatin1String("Logs will be uploaded every")));
        verifyCleanExit();
    }

    // runOnce() does not fit here, since the service is expected to end by itself: no stop is
    // sent, and the "exited" event alone tells when the finished log can be read. The refusal must
    // still be an orderly exit, not a crash.
    void legacyProviderMissing()
    {
        QVERIFY(QFile::rename(m_install.program(QStringLiteral("legacy.so")),
                              m_install.program(QStringLiteral("legacy.so.away"))));
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(waitForJournal(QStringLiteral("exited")));
        const QString log = readText(logDir() + QStringLiteral("/Velmora.log"));
        QVERIFY2(log.contains(QLatin1String("Failed to load Legacy provider,AgentModule will not start")),
                 qPrintable(log));
        QVERIFY(log.contains(QLatin1String("Failed to initialize agent module, service will not start")));
        // Shows that the start was given up before the initialization parameters were read.
        QVERIFY(!log.contains(QLatin1String("About to initialize, reading initialization parameters")));
        verifyCleanExit();
    }
};

VELMORA_TEST(TstModuleService, "moduleservice")
#include "tst_moduleservice.moc"
