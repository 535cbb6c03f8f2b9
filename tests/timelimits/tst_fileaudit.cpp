/*
 * Drives the agent module on a simulated Windows host and checks how it watches one user's file
 * transfers and redirected drives. Before each test a fresh harness gets a logged-on user in
 * session 2, and the session list is set to match. The tests then call the module's handlers
 * directly and judge them by the objects it holds, the captured log, the simulated registry and
 * the journal of started programs. Both monitors run on threads of their own, so tests that need a
 * thread at work first wait for its log line, and the clean-up stops the pair before the harness
 * goes.
 */
#include "limitsfixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "filemonitor/filemonitor.h"
#include "filemonitor/redirecteddrivemonitor.h"
#include "util/o1path.h"

#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {

// The user's SID goes in as %1 and the session number as %2, so one user's sessions have separate
// lists. A redirected drive is a subkey below this path, named by its class id.
const QString kNamespaceKey = QStringLiteral(
    "HKEY_USERS\\%1\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\%2\\MyComputer\\Namespace");
// The same class id in the user's own classes hive. Hiding a drive has to remove this key as well
// as the Namespace entry, and hideDrives checks both.
const QString kClassKey = QStringLiteral("HKEY_USERS\\%1_Classes\\CLSID\\%2");

// True only when the whole content was accepted. The file is closed on return, so the bytes are on
// disk before the test's next step.
bool putAuditFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

// The module's file audit of the active session of a single-user desktop: the watcher pair
// it starts and stops, what an audit batch leads to, the redirected drives it hides and
// the namespace extension it registers.
class TstFileAudit : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    // Looked up again in each init, because the simulated host that issues it is rebuilt for each
    // test. The registry paths in hideDrives depend on it.
    QString m_sid;
    LimitsHarness &h() { return *m_harness; }
    vplat::sim::SimHost &sim() { return h().host().host(); }
    // Callers append "Low/..." directly to this, which turns AppData/Local into its sibling
    // AppData/LocalLow. The missing slash there is deliberate.
    QString localAppData() { return sim().root() + QStringLiteral("/Users/alice/AppData/Local"); }

private Q_SLOTS:
    // The order counts: the harness must exist before a user can log on, and the SID can be read
    // only once the user is known to the host.
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
        vplat::sim::SimHost::Sessions::LogonOptions options;
        // Fixes the session number, since the rows below, the registry paths and the expected
        // reports all use 2.
        options.id = 2;
        options.redirectedDrives = true;
        QCOMPARE(sim().sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice"), options), 2u);
        m_sid = sim().sessions().sidOf(QStringLiteral("CORP"), QStringLiteral("alice"));
        QVERIFY(!m_sid.isEmpty());
        // The folder the file monitor watches. It lies in LocalLow, so removing the Local folder,
        // as partialPairs does, leaves it in place.
        QVERIFY(QDir().mkpath(localAppData() + QStringLiteral("Low/Velmora/fileaudit")));
        // The disconnected session stands first, so a module that simply took the first record
        // would pick session 1 and fail the test.
        h().rows().setRows({{QStringLiteral("1"), QStringLiteral("DISCONNECTED")},
                            {QStringLiteral("2"), QStringLiteral("ACTIVE")}});
    }
    void cleanup()
    {
        // Ends the monitor threads while the module and the simulated host they work with still
        // exist. With no pair running this does no more than log.
        h().module().stopFileMonitorOperations();
        m_harness.reset();
    }

    // The time-limit policy with a grace time-out starts the pair for the active session
    // (the second record); a second set-up starts nothing; a batch reaches the time-limit
    // manager before the server's report is asked for.
    void pairForTheActiveSession()
    {
        LimitsModule &module = h().module();
        // Both signals write to this one list, which makes their relative order visible. With the
        // test object as context, the lambdas run in the test's thread, so the list needs no lock.
        QStringList order;
        connect(&module, &VMAgentModule::handleFileUploadDownloadAction, this, [&order] { order << "grace"; });
        connect(&module, &VMAgentModule::sendFileMonitorAuditEvents, this, [&order](int id, const AuditList &files) {
            order << QString::number(id) + QLatin1Char(' ') + files.join(QLatin1Char(','));
        });
        LogCapture log;
        module.onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 10}, {"graceTimeout", 5}});
        QVERIFY2(log.contains(QStringLiteral("Already existing active session found:  2")), qPrintable(log.allText()));
        QVERIFY(module.fileMonitor());
        QVERIFY(module.redirectedDriveMonitor());
        module.onSetupFileMonitorActivity();
        QVERIFY(log.contains(QStringLiteral("File monitor thread is already running")));
        // Counts children rather than asking fileMonitor(), which returns a single pointer and
        // would not reveal a second monitor left behind.
        QCOMPARE(module.findChildren<FileMonitor *>().size(), 1);
        // One link each, although the set-up ran twice. A second link would make a single logon or
        // disconnection be handled twice.
        QCOMPARE(linkCount(h().rows(), &RDSessionsManager::logonDetectedForFileMonitor), 1);
        QCOMPARE(linkCount(h().rows(), &RDSessionsManager::sessionDisconnectedForFileMonitor), 1);

        // The audit file may be written only once the thread is waiting for it; otherwise the test
        // would not show that a new file wakes the monitor.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for Audit file to be detected")), 60000);
        const QString audit = localAppData() + QStringLiteral("Low/Velmora/fileaudit/wrk_1.log");
        QVERIFY(putAuditFile(audit, QByteArray("u\n")));
        QTRY_VERIFY_WITH_TIMEOUT(order.size() >= 2, 60000);
        // Only the first two entries are compared, so further notices for the same file do no
        // harm. The report reads as session number, space, then the paths joined by commas: "2 "
        // and the one path here.
        QCOMPARE(order.mid(0, 2), (QStringList{"grace", "2 " + audit}));
    }

    // A logon while a pair is held stops that pair first; any session's disconnection stops
    // the one running; with nothing running the stop only logs the failed close.
    void logonsAndDisconnections()
    {
        LimitsModule &module = h().module();
        module.onLogonDetectedForFileMonitor(2, true);
        // A QPointer turns null when its object is destroyed, so the checks below prove that the
        // old pair is gone by the time the second logon returns, not merely replaced.
        const QPointer<FileMonitor> first = module.fileMonitor();
        const QPointer<RedirectedDriveMonitor> firstDrives = module.redirectedDriveMonitor();
        QVERIFY(first && firstDrives);
        module.onLogonDetectedForFileMonitor(2, false);
        QVERIFY(!first);
        QVERIFY(!firstDrives);
        QCOMPARE(module.findChildren<FileMonitor *>().size(), 1);
        QCOMPARE(module.findChildren<RedirectedDriveMonitor *>().size(), 1);
        // The second logon leaves a valid down event for the new pair, although stopping the first
        // pair closes the event.
        QVERIFY(module.fileMonitorDownEvent().isValid());

        // 99 is not the watched session 2, yet the pair must end: the handler does not compare the
        // number.
        module.onSessionDisconnectedForFileMonitor(99);
        QVERIFY(!module.fileMonitor());
        QVERIFY(!module.redirectedDriveMonitor());
        QVERIFY(!module.fileMonitorDownEvent().isValid());
        // Opened after the first stop, so the failed close found below can come only from the
        // second one, which meets a handle that is already closed.
        LogCapture log;
        module.onSessionDisconnectedForFileMonitor(99);
        QVERIFY(log.contains(QStringLiteral("Error in CloseHandle")));
    }

    // The monitoring stop ends a running pair: the file monitor, then the drive monitor,
    // each joined before it goes, and the down event closed after both.
    void monitoringStopEndsARunningPair()
    {
        LimitsModule &module = h().module();
        LogCapture log;
        module.onLogonDetectedForFileMonitor(2, false);
        const QPointer<FileMonitor> files = module.fileMonitor();
        const QPointer<RedirectedDriveMonitor> drives = module.redirectedDriveMonitor();
        QVERIFY(files && drives);
        // Both threads must have reached their waits before the stop. This way the test covers
        // waking blocked threads, not ending ones that have hardly begun.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for Audit file to be detected")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for a change in the specified key...")), 60000);
        QVERIFY(files->isRunning() && drives->isRunning());

        module.onVMStopMonitoring();
        QVERIFY(!files);
        QVERIFY(!drives);
        QVERIFY(!module.fileMonitorDownEvent().isValid());
        const QList<LogCapture::Line> lines = log.lines();
        // Walks the log once, forwards only. Other lines may lie between two steps, but a step
        // logged earlier than its predecessor is not found.
        qsizetype at = 0;
        for (const char *step : {"VMAgentModule::stopFileMonitorOperations", "EventFileMonitorDown is set",
                                 "Stopping file monitor thread", "Stopped file monitor thread",
                                 "Stopping Registry monitor thread", "RedirectedDriveMonitor stopped",
                                 "Stopped Registry monitor thread"}) {
            while (at < lines.size() && !lines.at(at).text.contains(QLatin1String(step)))
                ++at;
            // Reaching the end of the log means the step is missing or out of order; the message
            // names it and shows the whole log.
            QVERIFY2(at < lines.size(), qPrintable(QLatin1String(step) + QLatin1Char('\n') + log.allText()));
        }
    }

    // Without the user's local application-data folder only the drive monitor runs; a
    // session without a user starts nothing.
    void partialPairs()
    {
        LimitsModule &module = h().module();
        // Takes away Local only, while the audit folder under LocalLow stays. The file monitor
        // must still not start, as the module logs that it got no LocalLow path.
        QVERIFY(QDir(localAppData()).removeRecursively());
        LogCapture log;
        module.onLogonDetectedForFileMonitor(2, true);
        QVERIFY(!module.fileMonitor());
        QVERIFY(module.redirectedDriveMonitor());
        QVERIFY(log.contains(QStringLiteral("Did not get LocalLow path, file monitoring will not start")));
        // No user is logged on in session 7. The drive monitor from the call before is stopped all
        // the same, so a failed start leaves nothing running.
        module.onLogonDetectedForFileMonitor(7, true);
        QVERIFY(!module.redirectedDriveMonitor());
        QVERIFY(log.contains(QStringLiteral("Failed to get the user sid to start file monitor")));
    }

    void hideDrives_data()
    {
        QTest::addColumn<int>("session");
        QTest::addColumn<bool>("sidForm");
        QTest::addColumn<int>("entries");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<bool>("deleted");
        // The log must show the class keys going first, from {C} down to {A}, then the count, then
        // the Namespace entries in the same downward order.
        QTest::newRow("three entries, last first")
            << 2 << true << 3
            << QStringList{"RegDeleteKey deleted FOR NAMESPACE in HKEY_CLASSES_ROOT, specific key: \"{C}\"",
                           "RegDeleteKey deleted FOR NAMESPACE in HKEY_CLASSES_ROOT, specific key: \"{B}\"",
                           "RegDeleteKey deleted FOR NAMESPACE in HKEY_CLASSES_ROOT, specific key: \"{A}\"",
                           "Got  3 redirected drives", "RegDeleteKey deleted FOR NAMESPACE specific key: \"{C}\"",
                           "RegDeleteKey deleted FOR NAMESPACE specific key: \"{B}\"",
                           "RegDeleteKey deleted FOR NAMESPACE specific key: \"{A}\""}
            << true;
        // Here the key opens but has no subkeys: 259 is the Windows code for no more items.
        QTest::newRow("no entries") << 2 << true << 0 << QStringList{"Error in enumerating keys:  259"} << true;
        // Session 5 has no Namespace key, so opening it already fails with 2, file not found. With
        // no entries the last column is not used in these two rows.
        QTest::newRow("no key") << 5 << true << 0
                                << QStringList{"Error in RegOpenKeyEx FOR Session specific key Error:  2"} << true;
        // The refusal must come before any deletion, so both entries and their classes have to
        // survive.
        QTest::newRow("not a SID") << 2 << false << 2 << QStringList{"Not a user SID, redirected drives of session "}
                                   << false;
    }
    void hideDrives()
    {
        QFETCH(int, session);
        QFETCH(bool, sidForm);
        QFETCH(int, entries);
        QFETCH(QStringList, logged);
        QFETCH(bool, deleted);
        const QStringList names = QStringList{"{A}", "{B}", "{C}"}.mid(0, entries);
        for (const QString &name : names) {
            QVERIFY(sim().registry().createKey(kNamespaceKey.arg(m_sid).arg(2) + QLatin1Char('\\') + name));
            // The subkey gives the class key a child. Windows' plain RegDeleteKey refuses a key
            // with subkeys, so the removal has to deal with the children too.
            QVERIFY(sim().registry().createKey(kClassKey.arg(m_sid, name) + QStringLiteral("\\InprocServer32")));
        }
        // A SID followed by a step out of the user's hive.
        const QString sid = sidForm ? m_sid : m_sid + QStringLiteral("\\..\\S-1-5-18");
        LogCapture log;
        h().module().onHideRedirectedDriveForSession(session, sid);
        QStringList seen;
        for (const QString &line : logged) {
            QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral("\n") + log.allText()));
            seen << line;
        }
        // In that order.
        const QString text = log.allText();
        // Each search starts where the last match began. A line that is missing or stands too
        // early gives -1, which is below the start position and fails the check.
        qsizetype at = 0;
        for (const QString &line : std::as_const(seen)) {
            const qsizetype found = text.indexOf(line, at);
            QVERIFY2(found >= at, qPrintable(line));
            at = found;
        }
        for (const QString &name : names) {
            // Looks at the registry itself, since log lines alone would not prove a deletion. Both
            // keys of a drive must share the same fate.
            QCOMPARE(sim().registry().keyExists(kClassKey.arg(m_sid, name)), !deleted);
            QCOMPARE(sim().registry().keyExists(kNamespaceKey.arg(m_sid).arg(2) + QLatin1Char('\\') + name), !deleted);
        }
    }

    // Only our own, untouched DLL is registered, by regsvr32's full path and no shell.
    void namespaceExtension_data()
    {
        QTest::addColumn<QString>("signer");   // empty: no DLL; "-": not signed
        QTest::addColumn<bool>("groupWritable");
        QTest::addColumn<bool>("isRegister");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QStringList>("arguments");   // empty: nothing started
        QTest::newRow("no DLL") << "" << false << true << "Namespace extension dll not found at path: "
                                << QStringList();
        QTest::newRow("not signed") << "-" << false << true
                                    << "Namespace extension dll is not signed by the agent's publisher"
                                    << QStringList();
        QTest::newRow("signed by another") << "Other Corp" << false << true
                                           << "Namespace extension dll is not signed by the agent's publisher"
                                           << QStringList();
        QTest::newRow("group-writable") << "Velmora Inc" << true << true
                                        << "Namespace extension dll may be changed by others than administrators"
                                        << QStringList();
        QTest::newRow("register") << "Velmora Inc" << false << true << "Received Namespace extension to register: "
                                  << QStringList{"/s"};
        QTest::newRow("unregister") << "Velmora Inc" << false << false
                                    << "Received Namespace extension to register:  false" << QStringList{"/s", "/u"};
    }
    void namespaceExtension()
    {
        QFETCH(QString, signer);
        QFETCH(bool, groupWritable);
        QFETCH(bool, isRegister);
        QFETCH(QString, logged);
        QFETCH(QStringList, arguments);
        const QString dll = O1Path::instance()->getCommonDataPath() + QStringLiteral("TSRedirectFolder64.dll");
        // A failed check returns from the test early; the guard still removes the DLL, so it
        // cannot reach the next row.
        const auto removed = qScopeGuard([&dll] { QFile::remove(dll); });
        // Clears a file left from before, which the "no DLL" row depends on.
        QFile::remove(dll);
        if (!signer.isEmpty()) {
            QVERIFY(putAuditFile(dll, QByteArray("MZ stand-in")));
            if (signer != QLatin1String("-"))
                QVERIFY(sim().trust().sign(dll, signer));
            QFile file(dll);
            // The group's write bit is the one difference between the "group-writable" row and the
            // "register" row, so it alone must bring the refusal.
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                        | (groupWritable ? QFile::WriteGroup : QFile::Permissions())));
        }
        if (!arguments.isEmpty()) {
            // The folder the test made inherits the account's mask, which may let the group
            // write: only a folder nobody else can change holds a DLL the agent registers.
            const QString folder = QFileInfo(dll).absolutePath();
            QVERIFY(QFile::setPermissions(folder, QFile::permissions(folder) & ~(QFile::WriteGroup | QFile::WriteOther)));
            // Confirms the precondition with the host's own check, so a badly prepared folder
            // shows up here and not as a puzzling refusal further down.
            QVERIFY(vplat::Host::instance().files().writableOnlyByAdministrators(dll));
        }
        // /bin/true accepts any arguments and succeeds, so nothing is really registered. It is
        // mapped in the refused rows too: an empty journal there means that the module chose not
        // to start it.
        QVERIFY(sim().programs().map(QStringLiteral("regsvr32.exe"), QStringLiteral("/bin/true")));
        LogCapture log;
        h().module().onHandleVelmoraNameExtension(isRegister);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        const QList<QJsonObject> starts = sim().journal().entries(QStringLiteral("processes"));
        if (arguments.isEmpty()) {
            QVERIFY(starts.isEmpty());
            return;
        }
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.first().value("program").toString(), QStringLiteral("C:\\Windows\\System32\\regsvr32.exe"));
        // The DLL's full path comes last, after the switches: /s for silent, then /u when
        // unregistering. The unregister row thus expects three arguments, "/s", "/u" and the path.
        QCOMPARE(starts.first().value("arguments").toArray(), QJsonArray::fromStringList(arguments << dll));
    }
};

VELMORA_TEST(TstFileAudit, "fileaudit")
#include "tst_fileaudit.moc"
