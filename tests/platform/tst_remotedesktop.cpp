/*
 * Runs the Remote Desktop session calls, account lookup, user processes and regular-file reads
 * against a simulated host in a temporary folder. init() gives each test a host of its own; the
 * test then changes it through m_host and looks at the effect through Host::instance(). A refused
 * call is checked in two steps, its false result and then lastError(), with no other call between
 * them. Waits that are expected to block run in PendingWait on a second thread, while the test's
 * thread makes the change, flush or close that ends them.
 */
#include "temporarysimhost.h"
#include "testinstall.h"
#include "testregistry.h"

#include "vplat/accounts.h"
#include "vplat/childprograms.h"
#include "vplat/computeridentity.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/remotedesktop.h"
#include "vplat/statefiles.h"
#include "vplat/userprocesses.h"
#include "vplat/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

using namespace vplat;

namespace {

// A wait on its own thread; its result comes back through the future.
struct PendingWait {
    // Holds the wait's return value with its event flags, or with its error when it failed. The
    // future comes from std::async, so destroying it joins the thread: the wait must be ended
    // first.
    std::future<std::pair<bool, Win32Error>> result;

    // std::launch::async forces a real thread; a deferred call would run only in get(), and done()
    // could never see it ready. The lambda keeps its own copy of the handle.
    PendingWait(const WtsServer &server)
        : result(std::async(std::launch::async, [server] {
            quint32 flags = 0;
            const bool ok = Host::instance().wts().waitSystemEvent(server, WtsEventAll, &flags);
            // lastError() is read on the waiting thread, straight after the failed call, and
            // travels back in the pair.
            return std::make_pair(ok, ok ? Win32Error(flags) : lastError());
        }))
    {
    }
    // Used both ways: done(50) must be false while the wait still blocks, done(30000) must be true
    // once something has ended it.
    bool done(int ms) { return result.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
    // A flush or a close ends only a wait already blocked: one the thread had not begun yet
    // would block for good.
    static bool begun(const WtsServer &server)
    {
        return QTest::qWaitFor([&server] { return Host::instance().wts().pendingWaits(server) > 0; }, 30000);
    }
};

// Runs the host's command-line tool on the given root as a separate process. Returns its exit
// code, or -1 if it did not start, crashed or took over 30 seconds.
int hostctl(const QString &root, const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(TestInstall::cleanEnvironment());
    process.start(executableFolder() + QStringLiteral("/velmora-hostctl"),
                  QStringList{QStringLiteral("--root"), root} + arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace

// Remote Desktop Services over the simulated host's sessions.json: what the tracker, the
// session lists and the actions meet, the waits that session changes wake, and the
// processes started for a session's user.
class TstRemoteDesktop : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

    RemoteDesktop wts() { return Host::instance().wts(); }
    // Opens this machine by its NetBIOS name. Event waits need such a handle, since
    // WtsServer::current() is refused for them.
    WtsServer openOwn()
    {
        QString name;
        Host::instance().identity().netbiosName(&name);
        return wts().openServer(name);
    }

private Q_SLOTS:
    void init()
    {
        // Qt runs init() before each test function. The tests count on a new host: the first logon
        // gets session 2, and journal lists are compared whole.
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        // Programs started for a user run on the same scale.
        HostConfig config = Host::instance().config();
        // The new host's config is copied, changed and installed again; at 0.01 a scaled delay of
        // 1000 ms takes 10 ms.
        config.timeScale = 0.01;
        Host::install(config);
    }

    // A fresh machine has the service, console and listener rows; logons add sessions
    // with their users, times and processes, and the queries answer from them.
    void sessionsAndQueries()
    {
        sim::SimHost::Sessions::LogonOptions alice;
        alice.upn = QStringLiteral("alice@corp.example");
        alice.client = QStringLiteral("10.0.0.7");
        alice.agoSeconds = 3600;
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice"), alice), 2u);
        sim::SimHost::Sessions::LogonOptions bob;
        bob.id = 7;
        bob.initialProgram = QStringLiteral("rdpinit.exe");
        QCOMPARE(m_host.sessions().logon(QStringLiteral("DESK-1"), QStringLiteral("bob"), bob), 7u);

        QList<WtsSessionEntry> sessions;
        QVERIFY(wts().enumerateSessions(WtsServer::current(), &sessions));
        // The service, Console and listener rows come first, then alice and bob. Positions are not
        // session ids: bob is at index 4 and has id 7.
        QCOMPARE(sessions.size(), 5);
        QCOMPARE(sessions.at(1).sessionName, QStringLiteral("Console"));
        QCOMPARE(sessions.at(1).state, int(WtsConnected));
        QCOMPARE(sessions.at(2).state, int(WtsListen));
        QCOMPARE(sessions.at(3).userName, QStringLiteral("alice"));
        QCOMPARE(sessions.at(3).sessionName, QStringLiteral("RDP-Tcp#0"));
        QCOMPARE(sessions.at(4).sessionName, QStringLiteral("RDP-Tcp#1"));

        QString text;
        QVERIFY(wts().queryText(7, WtsInfoInitialProgram, &text));
        QCOMPARE(text, QStringLiteral("rdpinit.exe"));
        QVERIFY(wts().queryText(2, WtsInfoDomainName, &text));
        QCOMPARE(text, QStringLiteral("CORP"));
        QVERIFY(!wts().queryText(9, WtsInfoUserName, &text));
        QCOMPARE(lastError(), ErrorSessionNotFound);

        WtsSessionInfo info;
        QVERIFY(wts().querySessionInfo(2, &info));
        const qint64 logonMs = fileTimeToUtc(info.logonTime).toMSecsSinceEpoch();
        QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - 3600000 - logonMs) < 60000);
        QCOMPARE(info.disconnectTime, qint64(0));
        // FILETIME counts from 1601, so 0 converts to a valid date, while a negative value gives a
        // null one. An unset disconnectTime must be tested as 0 before converting.
        QCOMPARE(fileTimeToUtc(0), QDateTime(QDate(1601, 1, 1), QTime(0, 0), Qt::UTC));
        QVERIFY(fileTimeToUtc(-1).isNull());

        WtsClientAddress address;
        QVERIFY(wts().queryClientAddress(2, &address));
        QCOMPARE(address.addressFamily, AfInet);
        QCOMPARE(address.address.mid(2, 4), QByteArray("\x0a\x00\x00\x07", 4));
        QVERIFY(wts().queryClientAddress(7, &address));
        QCOMPARE(address.addressFamily, AfUnspec);

        QList<WtsProcessEntry> processes;
        QVERIFY(wts().enumerateProcesses(WtsServer::current(), WtsAnySession, &processes));
        QCOMPARE(processes.size(), 4);
        QCOMPARE(processes.first().imageName, QStringLiteral("explorer.exe"));
        QCOMPARE(processes.first().userSid, m_host.sessions().sidOf(QStringLiteral("CORP"), QStringLiteral("alice")));
        QVERIFY(wts().enumerateProcesses(WtsServer::current(), 7, &processes));
        QCOMPARE(processes.size(), 2);
        QCOMPARE(processes.first().sessionId, 7u);
    }

    // Goes from session to token to SID to account name. Session 1 exists but has no user, which
    // gives ErrorNoToken; session 40 does not exist, which gives ErrorSessionNotFound.
    void tokensAndAccounts()
    {
        sim::SimHost::Sessions::LogonOptions options;
        options.upn = QStringLiteral("alice@corp.example");
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice"), options), 2u);
        UserToken token;
        QVERIFY(!wts().queryUserToken(1, &token));
        QCOMPARE(lastError(), ErrorNoToken);
        QVERIFY(!wts().queryUserToken(40, &token));
        QCOMPARE(lastError(), ErrorSessionNotFound);
        QVERIFY(wts().queryUserToken(2, &token));
        QCOMPARE(token.userName(), QStringLiteral("alice"));

        const Accounts accounts = Host::instance().accounts();
        QString name;
        QString domain;
        QVERIFY(accounts.lookupAccountSid(token.userSid(), &name, &domain));
        QCOMPARE(name + QLatin1Char('@') + domain, QStringLiteral("alice@CORP"));
        // S-1-5-18 is the well-known SID of the local system account and resolves without any
        // logon; the one below is well formed but belongs to nobody here.
        QVERIFY(accounts.lookupAccountSid(QStringLiteral("S-1-5-18"), &name, &domain));
        QCOMPARE(name + QLatin1Char('@') + domain, QStringLiteral("SYSTEM@NT AUTHORITY"));
        QVERIFY(!accounts.lookupAccountSid(QStringLiteral("S-1-5-21-9-9-9-9"), &name, &domain));
        QCOMPARE(lastError(), ErrorNoneMapped);

        // A log-off leaves the session Down, without its user's token and processes.
        QVERIFY(wts().logoffSession(WtsServer::current(), 2, false));
        QVERIFY(!wts().queryUserToken(2, &token));
        QCOMPARE(lastError(), ErrorNoToken);
        QList<WtsProcessEntry> processes;
        // The session's row is still there, so the query succeeds with an empty list instead of
        // failing with ErrorSessionNotFound.
        QVERIFY(wts().enumerateProcesses(WtsServer::current(), 2, &processes));
        QVERIFY(processes.isEmpty());
    }

    // Linux mode lists the machine's own processes as session 0, their owners resolvable.
    void linuxProcessRows()
    {
        m_host = m_dir->createHost(QStringLiteral("linux"), HostMode::Linux);
        QVERIFY(m_host.isValid());
        m_host.installInThisProcess();
        QList<WtsProcessEntry> processes;
        QVERIFY(wts().enumerateProcesses(WtsServer::current(), WtsAnySession, &processes));
        const auto own = std::find_if(processes.cbegin(), processes.cend(), [](const WtsProcessEntry &process) {
            return process.processId == quint32(::getpid());
        });
        QVERIFY(own != processes.cend());
        QCOMPARE(own->sessionId, 0u);
        // A running process has at least one thread, some memory and open descriptors, so a zero
        // would mean the field was not filled in.
        QVERIFY(own->threadCount >= 1 && own->workingSet > 0 && own->handleCount > 0);
        QString name;
        QString domain;
        QVERIFY(Host::instance().accounts().lookupAccountSid(own->userSid, &name, &domain));
        QVERIFY(!name.isEmpty());
    }

    // Disconnects and log-offs change the host's sessions and go to the journal; a session
    // without a user cannot be ended.
    void actionsReachTheHost()
    {
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QVERIFY(wts().disconnectSession(WtsServer::current(), 2, false));
        QVERIFY(wts().disconnectSession(WtsServer::current(), 2, false));
        QVERIFY(wts().logoffSession(WtsServer::current(), 2, false));
        QVERIFY(!wts().logoffSession(WtsServer::current(), 65536, false));
        QCOMPARE(lastError(), ErrorSessionNotFound);
        quint32 response = 0;
        QVERIFY(wts().sendMessage(WtsServer::current(), 1, QStringLiteral("t"), QStringLiteral("m"), MbOk, 5, false,
                                  &response));
        QCOMPARE(response, IdAsync);

        QList<WtsSessionEntry> sessions;
        QVERIFY(wts().enumerateSessions(WtsServer::current(), &sessions));
        QCOMPARE(sessions.last().state, int(WtsDown));
        QStringList actions;
        for (const QJsonObject &entry : m_host.journal().entries(QStringLiteral("wts")))
            actions << entry.value(QStringLiteral("action")).toString() + QLatin1Char(' ')
                           + QString::number(entry.value(QStringLiteral("sessionId")).toInteger());
        // The journal keeps call order and includes the refused log-off of session 65536; the
        // session listing is not an action and leaves no entry here.
        QCOMPARE(actions, (QStringList{"disconnectSession 2", "disconnectSession 2", "logoffSession 2",
                                       "logoffSession 65536", "sendMessage 1"}));
    }

    // A change by another process wakes the wait; one made while nobody waits is kept for
    // the next wait.
    void sessionChangesWakeWaits()
    {
        WtsServer server = openOwn();
        QVERIFY(server.isValid());
        QVERIFY(!wts().openServer(QStringLiteral("OTHER-HOST")).isValid());

        PendingWait pending(server);
        // No begun() is needed here: if the thread has not blocked yet when the logon comes, the
        // change is kept for its wait, which then returns at once.
        QVERIFY(!pending.done(50));
        // Going through hostctl makes the change in another process, so the wake-up has to come
        // from the shared host state, not from memory.
        QCOMPARE(hostctl(m_host.root(), {QStringLiteral("sessions"), QStringLiteral("logon"), QStringLiteral("CORP"),
                                         QStringLiteral("alice")}),
                 0);
        QVERIFY(pending.done(30000));
        const auto woken = pending.result.get();
        QVERIFY(woken.first);
        QVERIFY(woken.second & WtsEventLogon);

        QVERIFY(m_host.sessions().disconnect(2));
        quint32 flags = 0;
        // This wait runs on the test's own thread; it returns only because the disconnect above
        // was kept although nobody was waiting.
        QVERIFY(wts().waitSystemEvent(server, WtsEventAll, &flags));
        QVERIFY(flags & WtsEventDisconnect);
        wts().closeServer(server);
    }

    // A flush ends the pending wait and no later one; closing ends it for good.
    void flushAndCloseEndWaits()
    {
        WtsServer server = openOwn();
        PendingWait flushed(server);
        QVERIFY(PendingWait::begun(server));
        QVERIFY(!flushed.done(50));
        QVERIFY(wts().flushWaits(server));
        QVERIFY(flushed.done(30000));
        QCOMPARE(flushed.result.get(), std::make_pair(false, ErrorOperationAborted));

        // Waits on the same handle again: that it blocks shows the flush was spent on the first
        // wait and left the handle usable.
        PendingWait closed(server);
        QVERIFY(PendingWait::begun(server));
        QVERIFY(!closed.done(50));
        wts().closeServer(server);
        QVERIFY(closed.done(30000));
        QCOMPARE(closed.result.get(), std::make_pair(false, ErrorOperationAborted));

        quint32 flags = 0;
        // A closed handle fails at once with ErrorInvalidHandle, and so does the current server,
        // which no event wait accepts.
        QVERIFY(!wts().waitSystemEvent(server, WtsEventAll, &flags));
        QCOMPARE(lastError(), ErrorInvalidHandle);
        QVERIFY(!wts().flushWaits(server));
        QVERIFY(!wts().waitSystemEvent(WtsServer::current(), WtsEventAll, &flags));
        QCOMPARE(lastError(), ErrorInvalidHandle);
    }

    // A fault hits only calls that match its values: session 2 answers, session 3 fails with code
    // 5. Injected without a count, it is spent by one failure, so the second query of session 3
    // succeeds.
    void faultsMatchTheSession()
    {
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        QVERIFY(m_host.faults().inject(QStringLiteral("wts"), QStringLiteral("querySessionInfo"),
                                       {{QStringLiteral("sessionId"), 3}}, 5));
        WtsSessionInfo info;
        QVERIFY(wts().querySessionInfo(2, &info));
        QVERIFY(!wts().querySessionInfo(3, &info));
        QCOMPARE(lastError(), Win32Error(5));
        QVERIFY(wts().querySessionInfo(3, &info));
    }

    // Remote Assistance's stand-in saves the invitation in its folder as the user's process
    // and stays open; the handle is signalled once it ends. The child has its user's
    // environment.
    void userProcessHandle()
    {
        // Programs are replaced by the stub, which lets the Windows path below start a real
        // process here; the mapping must be set before createAsUser().
        QVERIFY(m_host.programs().mapAllToStub(executableFolder() + QStringLiteral("/velmora-progstub")));
        const QString sid = m_host.users().add(QStringLiteral("CORP"), QStringLiteral("alice"));
        const QString folder = m_host.root() + QStringLiteral("/Users/alice/AppData/Local");
        ProcessHandle process;
        QVERIFY(Host::instance().userProcesses().createAsUser(
            UserToken::forUser(sid, QStringLiteral("alice"), QStringLiteral("CORP")),
            QStringLiteral("C:\\Windows\\System32\\msra.exe"), QStringLiteral("/saveasfile inv-1 Pa55word"), folder,
            CreateNoWindow, StartupInfo(), &process));
        QVERIFY(process.isValid() && process.pid() > 0);
        // WaitObject0 means the process has ended, so the invitation file is complete when it is
        // read.
        QCOMPARE(waitForOne(process, 30000), WaitObject0);
        QFile invitation(folder + QStringLiteral("/inv-1.msrcincident"));
        QVERIFY(invitation.open(QIODevice::ReadOnly));
        const QByteArray text = invitation.readAll();
        QVERIFY(text.contains("USERNAME=\"alice\""));
        QVERIFY(!text.contains("Pa55word"));
    }

    // Only a regular file at the path itself is read; deleting a link leaves its target.
    void regularFilesOnly()
    {
        Files &files = Host::instance().files();
        const QString dir = m_dir->path();
        QFile target(dir + QStringLiteral("/target"));
        QVERIFY(target.open(QIODevice::WriteOnly) && target.write("secret") == 6);
        target.close();
        QVERIFY(QFile::link(target.fileName(), dir + QStringLiteral("/link")));
        QByteArray content;
        // The limit is inclusive: six bytes pass with 6 and fail with 5. The later limit of 100 is
        // ample, so those refusals come from the kind of entry.
        QVERIFY(files.readRegularFile(target.fileName(), 6, &content));
        QCOMPARE(content, QByteArray("secret"));
        QVERIFY(!files.readRegularFile(target.fileName(), 5, &content));
        QCOMPARE(lastError(), ErrorInvalidData);
        QVERIFY(!files.readRegularFile(dir + QStringLiteral("/link"), 100, &content));
        QCOMPARE(lastError(), ErrorAccessDenied);
        QVERIFY(!files.readRegularFile(dir, 100, &content));
        QCOMPARE(lastError(), ErrorAccessDenied);
        // A file whose size the system does not tell (0) is read whole past its first
        // buffer, and still bounded.
        const QString maps = QStringLiteral("/proc/self/maps");
        QVERIFY(files.readRegularFile(maps, 16 * 1024 * 1024, &content));
        // Over 4096 bytes shows that reading went on, and the final newline that the last line is
        // whole. It also ensures that the 4096 limit below is exceeded.
        QVERIFY2(content.size() > 4096 && content.endsWith('\n'), content.right(200).constData());
        QVERIFY(!files.readRegularFile(maps, 4096, &content));
        QCOMPARE(lastError(), ErrorInvalidData);
        QVERIFY(files.deleteFileEntry(dir + QStringLiteral("/link")));
        QVERIFY(target.exists());
        QVERIFY(!files.deleteFileEntry(dir + QStringLiteral("/link")));
        QCOMPARE(lastError(), ErrorFileNotFound);
    }
};

// A Q_OBJECT class defined in a .cpp file needs the .moc that is generated from it, included after
// the class.
VELMORA_TEST(TstRemoteDesktop, "remotedesktop")
#include "tst_remotedesktop.moc"
