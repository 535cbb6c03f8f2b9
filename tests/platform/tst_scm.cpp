/*
 * Drives the simulated host's service control in process. A service's binary is a small shell
 * script; the runner starts it as a real process, and the tests follow it through the scm journal
 * and the queried status, from create() and start() over waitForEvent() to remove(). One host,
 * made in initTestCase(), serves the whole class, so a test or data row that creates a service
 * uses a name of its own, and an injected fault has to be used up or cleared before the next one
 * runs. Sleeping scripts are noted in m_started for cleanupTestCase() to kill.
 */
#include "scmjournal.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/namedevents.h"
#include "vplat/scm.h"
#include "vplat/statefiles.h"
#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <csignal>

// The service control stand-in in process: the database, the runner launching real
// processes, failure actions, and the named events.
class TstScm : public QObject {
    Q_OBJECT

    TemporaryHostDir m_dir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    QList<qint64> m_started;

    vplat::ServiceControl &scm() { return vplat::Host::instance().services(); }

    // Writes an executable shell script into the test folder and returns its path. It is closed
    // before use, so the text is written out and no writer is left when it is run.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // Registers a service and returns a handle with all rights, or an invalid one with the reason
    // in lastError(), as the tests for taken and deleted names expect.
    vplat::ServiceHandle create(const QString &name, const QString &binary)
    {
        vplat::ServiceHandle manager = scm().openManager(vplat::ScManagerAllAccess);
        vplat::ServiceConfig config;
        config.name = name;
        config.displayName = name;
        config.binaryPath = binary;
        config.account = QStringLiteral(".\\LocalSystem");
        config.dependencies = QStringList{QStringLiteral("TermService"), QStringLiteral("Winmgmt")};
        return scm().createService(manager, config, vplat::ServiceAllAccess);
    }

    QList<QJsonObject> events(const QString &service, const QString &event)
    {
        return scmEvents(m_host, service, event);
    }

    // The predicate ignores the entry it is handed and counts matches in the whole journal, so
    // earlier entries count too. More than count also passes; false means 20 seconds went by.
    bool waitForEvent(const QString &service, const QString &event, int count = 1)
    {
        return m_host.journal().waitFor(
            QStringLiteral("scm"),
            [&](const QJsonObject &) { return events(service, event).size() >= count; }, 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_host = m_dir.createHost(QStringLiteral("host"));
        QVERIFY(m_host.isValid());
        m_host.installInThisProcess();
        vplat::setTimeScale(0.01);
    }

    void cleanupTestCase()
    {
        for (qint64 pid : qAsConst(m_started))
            ::kill(pid_t(pid), SIGKILL);
    }

    // Takes one service from creation to removal and checks the error of each refused step. Names
    // match without regard to case: termservice finds the host's own service, and lifecycle
    // collides with Lifecycle.
    void databaseLifecycle()
    {
        vplat::ServiceStatus status;
        QVERIFY(scm().status(QStringLiteral("termservice"), &status));
        QCOMPARE(status.currentState, vplat::ServiceRunning);

        vplat::ServiceHandle service = create(QStringLiteral("Lifecycle"), QStringLiteral("/bin/true"));
        QVERIFY(service.isValid());
        QVERIFY(!create(QStringLiteral("lifecycle"), QStringLiteral("/bin/true")).isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceExists);

        vplat::ServiceHandle manager = scm().openManager(vplat::ScManagerConnect);
        QVERIFY(!scm().openService(manager, QStringLiteral("Missing"), vplat::ServiceQueryStatus).isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceDoesNotExist);

        QVERIFY(scm().queryStatus(service, &status));
        QCOMPARE(status.currentState, vplat::ServiceStopped);
        QVERIFY(!scm().control(service, vplat::ServiceControlStop, &status));
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceNotActive);

        // Rights are fixed when a handle is opened: this one may query but not start.
        vplat::ServiceHandle queryOnly = scm().openService(manager, QStringLiteral("Lifecycle"), vplat::ServiceQueryStatus);
        QVERIFY(!scm().start(queryOnly, {}));
        QCOMPARE(vplat::lastError(), vplat::ErrorAccessDenied);

        QVERIFY(scm().remove(service));
        // With no process running the record goes at once; the null pointer only asks whether it
        // exists. The handle itself outlives the record and then gives ErrorServiceDoesNotExist.
        QVERIFY(!scm().config(QStringLiteral("Lifecycle"), nullptr));
        QVERIFY(!scm().remove(service));
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceDoesNotExist);

        m_host.faults().inject(QStringLiteral("scm"), QStringLiteral("openService"),
                               {{QStringLiteral("service"), QStringLiteral("TermService")}}, 5);
        QVERIFY(!scm().openService(manager, QStringLiteral("TermService"), vplat::ServiceQueryStatus).isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorAccessDenied);
    }

    // The service control did not launch this program, so run() fails instead of serving, and
    // registering a handler gives 0. Using that 0 as a status handle is refused with
    // ErrorInvalidHandle.
    void dispatcherOutsideTheManager()
    {
        vplat::ServiceDispatcher &dispatcher = vplat::Host::instance().dispatcher();
        QVERIFY(!dispatcher.run(QStringLiteral("Velmora Agent"), [](const QStringList &) {}));
        QCOMPARE(vplat::lastError(), vplat::ErrorFailedServiceControllerConnect);
        QCOMPARE(dispatcher.registerControlHandler(QStringLiteral("Velmora Agent"), [](quint32) {}), quint64(0));
        vplat::ServiceStatus stopped;
        stopped.currentState = vplat::ServiceStopped;
        QVERIFY(!dispatcher.setStatus(0, stopped));
        QCOMPARE(vplat::lastError(), vplat::ErrorInvalidHandle);
    }

    // A process that never reports a state: its arguments wait in an owner-only file, no
    // control reaches it, and its end counts as a failure.
    void startArgumentsAndSilentProcess()
    {
        const QString name = QStringLiteral("Silent");
        // exec turns the shell into sleep, so the launched pid is the only process and killing it
        // ends the service.
        vplat::ServiceHandle service = create(name, script(QStringLiteral("silent.sh"), "exec sleep 60"));
        QVERIFY(service.isValid());
        const QStringList arguments{QStringLiteral("/opt/agent"), QStringLiteral("--start"),
                                    QStringLiteral("--vmregister"), QStringLiteral("--authToken"),
                                    QStringLiteral("tok-never-on-a-command-line")};
        QVERIFY(scm().start(service, arguments));
        QVERIFY(!scm().start(service, {}));
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceAlreadyRunning);
        QVERIFY(waitForEvent(name, QStringLiteral("launched")));
        const QJsonObject launched = events(name, QStringLiteral("launched")).first();
        const qint64 pid = launched.value(QStringLiteral("processId")).toInteger();
        m_started << pid;

        const QString file = m_host.root() + QStringLiteral("/scm/launch/")
                             + launched.value(QStringLiteral("launchId")).toString() + QStringLiteral(".args");
        QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QFile args(file);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(args.readAll()).array().toVariantList(), QVariant(arguments).toList());
        // The entry names two processes; neither command line may show the token, since /proc can
        // let other users on the machine read it.
        for (qint64 process : {pid, launched.value(QStringLiteral("pid")).toInteger()}) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process));
            QVERIFY(cmdline.open(QIODevice::ReadOnly));
            QVERIFY(!cmdline.readAll().contains("tok-never"));
        }

        vplat::ServiceStatus status;
        QVERIFY(scm().queryStatus(service, &status));
        // The script never reports a state, so the service stays start-pending while it runs, and
        // a stop is refused as not acceptable yet rather than as not active.
        QCOMPARE(status.currentState, vplat::ServiceStartPending);
        QVERIFY(!scm().control(service, vplat::ServiceControlStop, &status));
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceCannotAcceptControl);

        // Deleting a running service only marks it; it goes once its process ended.
        QVERIFY(scm().remove(service));
        QVERIFY(scm().isMarkedForDelete(name));
        QVERIFY(!scm().remove(service));
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceMarkedForDelete);
        QVERIFY(!create(name, QStringLiteral("/bin/true")).isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorServiceMarkedForDelete);

        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(waitForEvent(name, QStringLiteral("crashed")));
        // The event can come before the record and the argument file are gone, so those two are
        // polled.
        QTRY_VERIFY_WITH_TIMEOUT(!scm().config(name, nullptr), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(file), 10000);
    }

    // A pid is reused once its process has gone, soon where many processes start: the
    // record's pid alone must not make another process the service, nor draw its control.
    // A start that does not read proves nothing, though: a live process whose /proc line
    // the caller cannot read (no handles left, /proc hiding another user's processes) is
    // the service, as one whose record was written before starts were kept is.
    void recordedProcessIsTheService_data()
    {
        QTest::addColumn<int>("startShift");   // added to the recorded start; -1 removes it
        // What the read of the process's line fails with; 0: it reads.
        QTest::addColumn<int>("statError");
        // The look at the pid is refused, as for a process of another account.
        QTest::addColumn<bool>("otherAccount");
        // Whether the record must still count as running. The script itself lives in all rows; the
        // other columns only change what is recorded or can be read.
        QTest::addColumn<bool>("alive");
        // The recorded start is one off the live process's, as if the pid now belonged to another
        // process.
        QTest::newRow("pid reused since") << 1 << 0 << false << false;
        QTest::newRow("start does not read") << 0 << int(vplat::ErrorAccessDenied) << false << true;
        QTest::newRow("record without a start") << -1 << 0 << false << true;
        // It ended and was reaped between the look at its pid and the read of its line.
        QTest::newRow("line no longer there") << 0 << int(vplat::ErrorFileNotFound) << false << false;
        // /proc hides another account's processes: the missing line is no ended process.
        QTest::newRow("another account's, its line hidden") << 0 << int(vplat::ErrorFileNotFound) << true << true;
        // The refused look at the pid decides nothing by itself: the line reads, and its start
        // differs from the record.
        QTest::newRow("another account's, pid reused since") << 1 << 0 << true << false;
    }

    void recordedProcessIsTheService()
    {
        QFETCH(int, startShift);
        QFETCH(int, statError);
        QFETCH(bool, otherAccount);
        QFETCH(bool, alive);
        static const QRegularExpression notLetter(QStringLiteral("[^A-Za-z]"));
        // The row's tag makes the name unique on the shared host: "pid reused since" gives
        // Recordedpidreusedsince.
        const QString name =
            QStringLiteral("Recorded") + QString::fromLatin1(QTest::currentDataTag()).remove(notLetter);
        vplat::ServiceHandle service = create(name, script(name + QStringLiteral(".sh"), "exec sleep 60"));
        QVERIFY(service.isValid());
        QVERIFY(scm().start(service, {}));
        QVERIFY(waitForEvent(name, QStringLiteral("launched")));
        const qint64 pid = events(name, QStringLiteral("launched")).first().value(QStringLiteral("processId")).toInteger();
        m_started << pid;
        // Runs on each return, a failed check included, so faults meant for this pid do not stay
        // and the script does not sleep on.
        const auto cleanup = qScopeGuard([&] {
            m_host.faults().clear();
            ::kill(pid_t(pid), SIGKILL);
        });
        vplat::ServiceStatus status;
        QVERIFY(scm().queryStatus(service, &status));
        QCOMPARE(status.currentState, vplat::ServiceStartPending);

        QVERIFY(vplat::StateFiles(m_host.root()).update(vplat::ServiceControl::databaseFileName(), [&](QJsonObject &file) {
            QJsonObject all = file.value(QStringLiteral("services")).toObject();
            QJsonObject record = all.value(name).toObject();
            // Gives up the edit unless the record holds this pid and a start: without them the
            // shift below would prove nothing.
            if (record.value(QStringLiteral("pid")).toInteger() != pid
                || record.value(QStringLiteral("pidStart")).toInteger() <= 0)
                return false;
            if (startShift < 0)
                record.remove(QStringLiteral("pidStart"));
            else
                record.insert(QStringLiteral("pidStart"),
                              record.value(QStringLiteral("pidStart")).toInteger() + startShift);
            // QJsonObject values are copies, so the changed record has to be put back at both
            // levels or the edit is lost.
            all.insert(name, record);
            file.insert(QStringLiteral("services"), all);
            return true;
        }));
        // The count of 1000 keeps the fault alive through all checks, however often the process is
        // looked at, until it is cleared.
        if (statError != 0)
            QVERIFY(m_host.faults().inject(QStringLiteral("scm"), QStringLiteral("readProcessStat"),
                                           {{QStringLiteral("pid"), pid}}, statError, 1000));
        if (otherAccount)
            QVERIFY(m_host.faults().inject(QStringLiteral("scm"), QStringLiteral("signalProcess"),
                                           {{QStringLiteral("pid"), pid}}, vplat::ErrorAccessDenied, 1000));

        QVERIFY(scm().queryStatus(service, &status));
        QCOMPARE(status.currentState, alive ? vplat::ServiceStartPending : vplat::ServiceStopped);
        if (alive) {
            // Neither a second instance beside it, nor its record deleted under it.
            QVERIFY(!scm().start(service, {}));
            QCOMPARE(vplat::lastError(), vplat::ErrorServiceAlreadyRunning);
            QVERIFY(scm().remove(service));
            QVERIFY(scm().isMarkedForDelete(name));
        } else {
            // A foreign process under the recorded pid must not get the stop, so the service is
            // simply not active.
            QVERIFY(!scm().control(service, vplat::ServiceControlStop, &status));
            QCOMPARE(vplat::lastError(), vplat::ErrorServiceNotActive);
        }
        // Signal 0 delivers nothing and only asks whether the process exists: nothing above has
        // ended it, whichever way the row went.
        QCOMPARE(::kill(pid_t(pid), 0), 0);

        m_host.faults().clear();
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(waitForEvent(name, QStringLiteral("crashed")));
        // The alive rows are marked for delete already and go once the process has ended; the
        // others are removed here.
        if (!alive)
            QVERIFY(scm().remove(service));
        QTRY_VERIFY_WITH_TIMEOUT(!scm().config(name, nullptr), 10000);
    }

    // Each run exits with 3 without reporting a stop and counts as a crash. Of the three actions,
    // type 1 restarts and type 0 does nothing: crashes 1 and 2 bring a restart, crash 3 leaves the
    // service stopped, which makes three launches and two restarts.
    void failureActionsRestartThenGiveUp()
    {
        const QString name = QStringLiteral("Crashing");
        vplat::ServiceHandle service = create(name, script(QStringLiteral("crash.sh"), "exit 3"));
        QVERIFY(service.isValid());
        vplat::FailureActions actions;
        // A day, far longer than the test, so the failure count is not reset between the crashes.
        actions.resetPeriodSec = 86400;
        actions.actions = {{1, 1000}, {1, 1000}, {0, 1000}};
        QVERIFY(scm().setFailureActions(service, actions));
        vplat::FailureActions stored;
        QVERIFY(scm().failureActions(name, &stored));
        QCOMPARE(stored.actions.size(), 3);
        QCOMPARE(stored.resetPeriodSec, 86400u);

        QVERIFY(scm().start(service, {}));
        // The third crash is the last event of the chain, so the exact counts below cannot still
        // grow.
        QVERIFY(waitForEvent(name, QStringLiteral("crashed"), 3));
        QCOMPARE(events(name, QStringLiteral("launched")).size(), 3);
        const QList<QJsonObject> restarts = events(name, QStringLiteral("restarting"));
        QCOMPARE(restarts.size(), 2);
        const QList<QJsonObject> crashes = events(name, QStringLiteral("crashed"));
        QCOMPARE(crashes.last().value(QStringLiteral("failureCount")).toInteger(), 3);
        QCOMPARE(crashes.last().value(QStringLiteral("restart")).toBool(), false);
        // The restart waits its (scaled) delay after the crash.
        QVERIFY(restarts.first().value(QStringLiteral("timeMs")).toInteger()
                    - crashes.first().value(QStringLiteral("timeMs")).toInteger()
                >= vplat::scaledMs(1000));
        vplat::ServiceStatus status;
        QTRY_VERIFY_WITH_TIMEOUT(scm().queryStatus(service, &status) && status.currentState == vplat::ServiceStopped,
                                 10000);
        // 1067 is the Windows error for a process that ended unexpectedly; the script's own exit
        // code 3 is not passed on here.
        QCOMPARE(status.win32ExitCode, 1067u);
        QVERIFY(scm().remove(service));
    }

    // A record of the service's end or of its restart that the database refused is made
    // again: the end is counted and its failure action starts the service once more.
    void refusedRunnerRecordIsMadeAgain_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("end") << QStringLiteral("end");
        QTest::newRow("restart") << QStringLiteral("restart");
    }

    void refusedRunnerRecordIsMadeAgain()
    {
        QFETCH(QString, step);
        const QString name = QStringLiteral("Refused") + step;
        vplat::ServiceHandle service = create(name, script(name + QStringLiteral(".sh"), "exit 3"));
        QVERIFY(service.isValid());
        vplat::FailureActions actions;
        actions.resetPeriodSec = 86400;
        // One restart and then none: two launches, two crashes and one restart in all, no matter
        // how often a record is retried.
        actions.actions = {{1, 1000}, {0, 1000}};
        QVERIFY(scm().setFailureActions(service, actions));
        QVERIFY(m_host.faults().inject(QStringLiteral("scm"), QStringLiteral("recordRunner"),
                                       {{QStringLiteral("service"), name}, {QStringLiteral("step"), step}},
                                       vplat::ErrorIoDevice, 2));
        const auto clear = qScopeGuard([this] { m_host.faults().clear(); });

        QVERIFY(scm().start(service, {}));
        QVERIFY(waitForEvent(name, QStringLiteral("crashed"), 2));
        // Both refusals have been used. Without this check the test would also pass if the step
        // had never been refused.
        QCOMPARE(m_host.faults().pending(), 0);
        QCOMPARE(events(name, QStringLiteral("launched")).size(), 2);
        QCOMPARE(events(name, QStringLiteral("restarting")).size(), 1);
        const QList<QJsonObject> crashes = events(name, QStringLiteral("crashed"));
        // The counts go 1, 2: a retried record must not count the same end twice.
        QCOMPARE(crashes.first().value(QStringLiteral("failureCount")).toInteger(), 1);
        QCOMPARE(crashes.last().value(QStringLiteral("failureCount")).toInteger(), 2);
        QCOMPARE(crashes.last().value(QStringLiteral("restart")).toBool(), false);
        vplat::ServiceStatus status;
        QTRY_VERIFY_WITH_TIMEOUT(scm().queryStatus(service, &status) && status.currentState == vplat::ServiceStopped,
                                 10000);
        QVERIFY(scm().remove(service));
    }

    // Opening does not create: the name is unknown until create(). The local events hides the
    // helper method of that name here.
    void namedEvents()
    {
        vplat::NamedEvents &events = vplat::Host::instance().namedEvents();
        const QString name = QStringLiteral("Global\\installVelmoraAgent");
        QVERIFY(!events.open(name).isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorFileNotFound);

        QVERIFY(events.create(name));
        QVERIFY(!events.isSet(name));
        // An event is a file under the host's root; the backslash of its name is written as %5C.
        QVERIFY(QFileInfo::exists(m_host.root() + QStringLiteral("/events/Global%5CinstallVelmoraAgent")));
        vplat::NamedEvent event = events.open(name);
        QVERIFY(event.isValid());
        QVERIFY(event.set());
        QVERIFY(events.isSet(name));
        QVERIFY(events.waitSet(name, 1000));
        event.close();
        QVERIFY(!event.set());
        QCOMPARE(vplat::lastError(), vplat::ErrorInvalidHandle);

        // Creating it again succeeds and clears it: the wait for 50 ms runs out although the event
        // was set before.
        QVERIFY(events.create(name));
        QVERIFY(!events.waitSet(name, 50));
        // An empty match fits any open; the next call uses the fault up.
        m_host.faults().inject(QStringLiteral("namedEvents"), QStringLiteral("open"), {}, 5);
        QVERIFY(!events.open(name).isValid());
        QCOMPARE(vplat::lastError(), vplat::ErrorAccessDenied);
        QVERIFY(events.remove(name));
    }
};

VELMORA_TEST(TstScm, "scm")
#include "tst_scm.moc"
