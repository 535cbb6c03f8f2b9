/*
 * Exercises the JSON state files of a simulated host folder as they are changed by this process,
 * by another one, by several threads, and by reads and locks that fail. Before each test, init()
 * makes a new folder and installs it as this process's host, so Host::instance() and any
 * StateFiles, Faults or SimHost opened on the same path work on the same files. Pending faults
 * live in such a state file too, so a test can plant one through inject() or by writing the file
 * directly. Checks of lastError() come straight after the call under test, before another call can
 * replace the code.
 */
#include "temporarysimhost.h"
#include "testbounds.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/hostwatcher.h"
#include "vplat/osfacts.h"
#include "vplat/remotedesktop.h"
#include "vplat/statefiles.h"
#include "vplat/sim/simhost.h"
#include "vplat/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>

using velmora::test::kChildRunBoundMs;

using namespace vplat;

namespace {

// Writes a state file as another process would: in place, behind this process's cache.
bool writeBehind(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // QFile buffers what it is given; its destructor closes the file on return, so the bytes are
    // there for whoever reads next.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Objects with one-digit n and equal padding serialize to the same number of bytes: padded(1, 10)
// and padded(2, 10) differ in a single digit, so size alone cannot tell them apart.
QJsonObject padded(int n, int padding)
{
    return QJsonObject{{QStringLiteral("pad"), QString(padding, QLatin1Char('x'))}, {QStringLiteral("n"), n}};
}

}  // namespace

class TstHostState : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_root;
    // Dereferences m_root, so it may be called only once init() has filled it.
    TemporaryHostDir &m_dir() { return *m_root; }

private Q_SLOTS:
    // Qt Test runs this before every test function and again before every data row, so no state
    // file carries over from one to the next.
    void init()
    {
        m_root = std::make_unique<TemporaryHostDir>();
        QVERIFY(m_dir().isValid());
        const sim::SimHost host = m_dir().createHost();
        QVERIFY(host.isValid());
        // The SimHost is a local and ends with init(), while the tests go on using
        // Host::instance(); the installation does not hang on that object.
        host.installInThisProcess();
    }

    // A real child process adds a fault to the host folder, and the watcher must hand the
    // subscriber the content from before and after that change.
    void changeByAnotherProcessReachesAWaiter()
    {
        Event changed = Event::create(true, false);
        QJsonObject seenBefore;
        QJsonObject seenAfter;
        HostWatcher &watcher = Host::instance().watcher();
        // Subscribing comes before the child starts; the other way round, its write could be over
        // before anyone listens and the wait would run into its bound.
        const int id = watcher.subscribe(QStringLiteral("faults.json"),
                                         [&, changed](const QJsonObject &before, const QJsonObject &after) mutable {
                                             seenBefore = before;
                                             seenAfter = after;
                                             // The test's own event, on the watcher's thread: the wait below fails if it is gone.
                                             static_cast<void>(changed.set());
                                         });
        QProcess hostctl;
        hostctl.start(executableFolder() + QStringLiteral("/velmora-hostctl"),
                      {QStringLiteral("--root"), m_dir().path(), QStringLiteral("faults"), QStringLiteral("add"),
                       QStringLiteral("wmi"), QStringLiteral("execQuery"), QStringLiteral("0x800706BA"),
                       QStringLiteral("2")});
        QVERIFY2(hostctl.waitForStarted(kChildRunBoundMs), qPrintable(hostctl.errorString()));
        QCOMPARE(waitForOne(changed, kChildRunBoundMs), WaitObject0);
        // The callback holds references to seenBefore and seenAfter, so the subscription ends
        // before they are read here and before they leave scope.
        watcher.remove(id);
        QVERIFY(hostctl.waitForFinished(kChildRunBoundMs));
        QCOMPARE(hostctl.exitCode(), 0);

        // A missing "faults" key also gives an empty array, so this holds whether the file was
        // absent or merely had no faults.
        QVERIFY(seenBefore.value(QStringLiteral("faults")).toArray().isEmpty());
        const QJsonObject fault = seenAfter.value(QStringLiteral("faults")).toArray().first().toObject();
        QCOMPARE(fault.value(QStringLiteral("operation")).toString(), QStringLiteral("execQuery"));
        // 0x800706BA is 2147944122, above the largest 32-bit int (2147483647), hence toInteger()
        // and qint64 where the count below can use toInt().
        QCOMPARE(fault.value(QStringLiteral("code")).toInteger(), qint64(0x800706BA));
        QCOMPARE(fault.value(QStringLiteral("count")).toInt(), 2);
    }

    void injectedFaultIsConsumedOnce()
    {
        Files files;
        const QString target = m_dir().filePath(QStringLiteral("ProgramData"));
        // The argument object narrows the fault to calls whose folder is the target; no count is
        // given, and a single matching call uses it up.
        QVERIFY(Host::instance().faults().inject(QStringLiteral("files"), QStringLiteral("createTempFile"),
                                                 {{QStringLiteral("folder"), target}}, ErrorAccessDenied));
        // A call that does not match leaves the fault in place.
        QVERIFY(!files.createTempFile(m_dir().path(), QStringLiteral("Cnfg")).isEmpty());
        QCOMPARE(Host::instance().faults().pending(), 1);

        // Clears the code first, so the one compared below can only come from the failing call.
        setLastError(0);
        QVERIFY(files.createTempFile(target, QStringLiteral("Cnfg")).isEmpty());
        QCOMPARE(lastError(), ErrorAccessDenied);
        QCOMPARE(Host::instance().faults().pending(), 0);
        // The very call that just failed now succeeds, which shows that the fault is spent and the
        // folder itself was usable.
        QVERIFY(!files.createTempFile(target, QStringLiteral("Cnfg")).isEmpty());
    }

    // A file another process rewrote is read anew by the next call, however alike the two
    // versions look: the same size, the change in its first bytes or past 64 KiB, or a
    // read scope opened after the write.
    void fileWrittenBehindTheCacheReadsNew_data()
    {
        QTest::addColumn<QJsonObject>("before");
        QTest::addColumn<QJsonObject>("after");
        QTest::newRow("same size, small") << padded(1, 10) << padded(2, 10);
        QTest::newRow("same size, the last bytes past 64 KiB") << padded(1, 70000) << padded(2, 70000);
        // The key "a" sorts ahead of "pad", so the differing digit stands at the start, with 70000
        // characters after it, more than the 65536 of 64 KiB.
        QTest::newRow("same size, the first bytes of a large file")
            << QJsonObject{{QStringLiteral("a"), 1}, {QStringLiteral("pad"), QString(70000, QLatin1Char('x'))}}
            << QJsonObject{{QStringLiteral("a"), 2}, {QStringLiteral("pad"), QString(70000, QLatin1Char('x'))}};
        // Here n stays 1 and only the length drops, so nothing of the longer version may survive
        // in the result.
        QTest::newRow("shorter") << padded(1, 70000) << padded(1, 100);
    }
    void fileWrittenBehindTheCacheReadsNew()
    {
        QFETCH(QJsonObject, before);
        QFETCH(QJsonObject, after);
        const StateFiles state = Host::instance().state();
        const QString name = QStringLiteral("behind.json");
        QVERIFY(writeBehind(state.filePath(name), before));
        // This read between the two writes gives the process an older version to hold on to;
        // without it the next comparison would prove nothing about caching.
        QCOMPARE(state.read(name), before);
        QVERIFY(writeBehind(state.filePath(name), after));
        QCOMPARE(state.read(name), after);
        QVERIFY(writeBehind(state.filePath(name), before));
        // The scope opens after the third write, which brings back content already read once; the
        // scope must start from that and not from the version read just before it.
        const StateFiles::ReadScope look;
        QCOMPARE(state.read(name), before);
    }

    // Within a read scope every file is looked at once, yet a fault another process wrote
    // before the scope meets the first call, its count is used up call by call, and what
    // this process writes shows at once; what another process writes meanwhile shows
    // from the next scope on.
    void readScopeSeesFaultsAndOwnWrites()
    {
        sim::SimHost host = sim::SimHost::open(m_dir().path());
        const quint32 id = host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("ann"));
        QVERIFY(id != 0);
        RemoteDesktop wts = Host::instance().wts();
        WtsSessionInfo info;
        // Builds the complete content of the faults file with one fault for querySessionInfo,
        // replacing whatever the file held; count says how many calls it is to fail.
        const auto fault = [](int count) {
            return QJsonObject{{QStringLiteral("faults"),
                                QJsonArray{QJsonObject{{QStringLiteral("facility"), QStringLiteral("wts")},
                                                       {QStringLiteral("operation"), QStringLiteral("querySessionInfo")},
                                                       {QStringLiteral("code"), qint64(ErrorAccessDenied)},
                                                       {QStringLiteral("count"), count}}}}};
        };
        const QString faults = m_dir().filePath(Faults::fileName());
        // Shows that the query works before a fault exists, so the failures below are due to the
        // fault alone.
        QVERIFY(wts.querySessionInfo(id, &info));
        QVERIFY(writeBehind(faults, fault(2)));
        {
            const StateFiles::ReadScope look;
            // With a count of 2, calls one and two fail and the third, after the loop, gets the
            // real answer, all inside one scope. Resetting the error in each round keeps the
            // second check from passing on the first call's code.
            for (int call = 0; call < 2; ++call) {
                setLastError(0);
                QVERIFY(!wts.querySessionInfo(id, &info));
                QCOMPARE(lastError(), ErrorAccessDenied);
            }
            QVERIFY(wts.querySessionInfo(id, &info));
            QCOMPARE(info.userName, QStringLiteral("ann"));

            StateFiles state = Host::instance().state();
            const QString made = QStringLiteral("made.json");
            // Reading the file while it is absent makes the scope see it as empty first; the write
            // must then replace that view, or the read after it would still be empty.
            QVERIFY(state.read(made).isEmpty());
            QVERIFY(state.write(made, {{QStringLiteral("n"), 7}}));
            QCOMPARE(state.read(made).value(QStringLiteral("n")).toInt(), 7);
            // Written while the scope is open, so it is checked only after the closing brace ends
            // the scope: the next query fails once and the one after it succeeds.
            QVERIFY(writeBehind(faults, fault(1)));
        }
        setLastError(0);
        QVERIFY(!wts.querySessionInfo(id, &info));
        QCOMPARE(lastError(), ErrorAccessDenied);
        QVERIFY(wts.querySessionInfo(id, &info));
    }

    void corruptStateFileReadsAsEmpty()
    {
        QFile file(m_dir().filePath(QStringLiteral("machine.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text breaks off with both objects still open, so it cannot be parsed.
        file.write("{ \"os\": { \"caption\": \"Server\", ");
        file.close();

        // Has to stand before the read that warns: Qt Test matches later messages against it and
        // fails the test if the expected one never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("machine\\.json is corrupt")));
        QVERIFY(Host::instance().state().read(QStringLiteral("machine.json")).isEmpty());
        // Facilities answer from their defaults; the warning comes once per version.
        QCOMPARE(Host::instance().os().caption(), OsFacts::defaultCaption());
        QVERIFY(Host::instance().os().isWorkstation());
        // The next write starts from empty state and repairs the file.
        QVERIFY(sim::SimHost::open(m_dir().path()).machine().setBootTime(1234));
        QCOMPARE(Host::instance().os().lastBootUtcMs(), qint64(1234));
    }

    // A state file that is there and does not read is not taken for an empty one: an update
    // leaves it as it is and fails, where writing over it would keep only the update's own
    // change. Once it reads, the update keeps what it held.
    void stateFileThatDoesNotReadIsNotWrittenOver()
    {
        const QString path = m_dir().filePath(QStringLiteral("extra.json"));
        QVERIFY(writeBehind(path, QJsonObject{{QStringLiteral("held"), 1}}));
        StateFiles state(m_dir().path());
        // The fault is tied to this one file name and is used up by the read inside the first
        // merge(), so the plain read further down gets the true content.
        QVERIFY(Faults(m_dir().path())
                    .inject(QStringLiteral("stateFiles"), QStringLiteral("read"),
                            {{QStringLiteral("name"), QStringLiteral("extra.json")}}, ErrorIoDevice));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("extra\\.json did not read, it is not written over")));
        QVERIFY(!state.merge(QStringLiteral("extra.json"), QJsonObject{{QStringLiteral("added"), 1}}));
        QCOMPARE(lastError(), ErrorIoDevice);
        QCOMPARE(state.read(QStringLiteral("extra.json")), (QJsonObject{{QStringLiteral("held"), 1}}));

        // With the fault gone the same merge succeeds and joins its key to the held one, giving
        // both "held" and "added".
        QVERIFY(state.merge(QStringLiteral("extra.json"), QJsonObject{{QStringLiteral("added"), 1}}));
        QCOMPARE(state.read(QStringLiteral("extra.json")),
                 (QJsonObject{{QStringLiteral("held"), 1}, {QStringLiteral("added"), 1}}));
    }

    // An update whose lock cannot be taken neither reads nor writes the file, and says why.
    void updateWithoutItsLockFails()
    {
        const QString path = m_dir().filePath(QStringLiteral("extra.json"));
        QVERIFY(writeBehind(path, QJsonObject{{QStringLiteral("held"), 1}}));
        const QString lock = m_dir().filePath(QStringLiteral(".locks/extra.json.lock"));
        // A directory in the place of the lock file makes opening it as a file fail, without
        // depending on the permissions of the user running the test.
        QVERIFY(QDir().mkpath(lock));
        StateFiles state(m_dir().path());
        // Starts from a different code, so ErrorIoDevice below must have been set by merge() and
        // is not a leftover.
        setLastError(ErrorAccessDenied);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot open the lock file")));
        QVERIFY(!state.merge(QStringLiteral("extra.json"), QJsonObject{{QStringLiteral("added"), 1}}));
        QCOMPARE(lastError(), ErrorIoDevice);
        // Compares raw bytes with the compact form writeBehind() produced, so even a rewrite with
        // equal content but other formatting would show.
        QCOMPARE(readFile(path), QJsonDocument(QJsonObject{{QStringLiteral("held"), 1}}).toJson(QJsonDocument::Compact));
        QVERIFY(QDir(lock).removeRecursively());
        QVERIFY(state.merge(QStringLiteral("extra.json"), QJsonObject{{QStringLiteral("added"), 1}}));
    }

    // The host's platform.ini keeps what else it holds; one there that does not read is
    // left as it is, never written back with the host's two keys alone.
    void platformIniThatDoesNotReadIsNotWrittenOver()
    {
        const sim::SimHost host = sim::SimHost::open(m_dir().path());
        const QString install = m_dir().filePath(QStringLiteral("install"));
        const QString path = install + QLatin1Char('/') + HostConfig::iniFileName();
        QVERIFY(host.writePlatformIni(install));
        QFile file(path);
        // Appending keeps the keys the host has just written and adds a foreign section after
        // them, which later writes have to preserve.
        QVERIFY(file.open(QIODevice::Append) && file.write("[builtin]\ncontrolHost=127.0.0.1:4443\n") > 0);
        file.close();
        const QByteArray held = readFile(path);

        // Writing the ini reads the existing file first; this fault fails that one read, and the
        // second writePlatformIni() below finds it spent.
        QVERIFY(Faults(m_dir().path())
                    .inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{QStringLiteral("path"), path}},
                            ErrorIoDevice));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("platform\\.ini did not read")));
        QVERIFY(!host.writePlatformIni(install));
        QCOMPARE(readFile(path), held);

        QVERIFY(host.writePlatformIni(install));
        // An empty environment is passed in place of the test run's own, so the values checked
        // below come from the file.
        const HostConfig config = HostConfig::load(path, QProcessEnvironment());
        QCOMPARE(config.hostRoot, m_dir().path());
        QCOMPARE(config.mode, HostMode::Simulated);
        QCOMPARE(config.controlHost, QStringLiteral("127.0.0.1:4443"));
    }

    void concurrentUpdatesAreNotLost()
    {
        StateFiles state = Host::instance().state();
        // The workers only count refusals; the QCOMPARE checks run on the test's own thread once
        // all have been joined.
        std::atomic<int> refused{0};
        const auto bump = [&state, &refused] {
            for (int i = 0; i < 25; ++i) {
                if (!state.update(QStringLiteral("counter.json"), [](QJsonObject &o) {
                        // Reading and raising the number happen inside one update. Were they
                        // separate steps, two threads could both read 7 and both write 8, losing
                        // one. A missing "n" reads as 0, so the first update stores 1.
                        o.insert(QStringLiteral("n"), o.value(QStringLiteral("n")).toInt() + 1);
                        return true;
                    }))
                    ++refused;
            }
        };
        std::thread a(bump), b(bump), c(bump);
        // The test's own thread is the fourth worker: 4 times 25 updates give the 100 expected
        // below.
        bump();
        a.join();
        b.join();
        c.join();
        QCOMPARE(refused.load(), 0);
        QCOMPARE(state.read(QStringLiteral("counter.json")).value(QStringLiteral("n")).toInt(), 100);
    }
};

VELMORA_TEST(TstHostState, "hoststate")
#include "tst_hoststate.moc"
