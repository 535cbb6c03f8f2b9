/*
 * Runs the event log's command-line tools as child processes and checks what they did to the log.
 * The tools and the test share the folder of a temporary simulated host: the test passes that
 * folder to velmora-hostctl, lets it write, and reads the events back through EventLog in its own
 * process. For get-winevent it goes the other way, writing the events first and then checking the
 * stub's exit code and output. The zone is fixed once for the whole class, while the host and the
 * program mapping are made anew before each test.
 */
#include "temporarysimhost.h"
#include "testinstall.h"
#include "testregistry.h"

#include "vplat/childprograms.h"
#include "vplat/eventlog.h"
#include "vplat/hostconfig.h"
#include "vplat/host.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>

#include <time.h>

using namespace vplat;

namespace {

constexpr qint64 kToolsT0 = 1714550400000;   // 2024-05-01T08:00:00Z, 10:00 in Berlin

struct ToolRun {
    // Stays at -1 when the tool times out, crashes or never starts, so such a run cannot pass for
    // a normal exit code.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun finishTool(QProcess &process)
{
    ToolRun run;
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    // Both outputs are collected even after a failed run, so that a failing check can show what
    // the tool said.
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QByteArray toolFileBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The event log's tools: velmora-hostctl's eventlog commands and velmora-progstub's
// get-winevent, which answers the agent's unclean-shutdown question from the System log.
class TstEventLogTools : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

    ToolRun hostctl(const QStringList &arguments)
    {
        // The child learns about the host through the root argument. Its environment comes from
        // the test installation's clean one and is not simply inherited.
        QProcess process;
        process.setProcessEnvironment(TestInstall::cleanEnvironment());
        process.start(executableFolder() + QStringLiteral("/velmora-hostctl"),
                      QStringList{QStringLiteral("--root"), m_host.root(), QStringLiteral("eventlog")} + arguments);
        return finishTool(process);
    }

    // Returns at most 20 events, oldest first because the reverse flag is not set. Callers depend
    // on that order when they index the result.
    QList<EvtRecord> events(const QString &channel, int id)
    {
        EventLog log = Host::instance().eventLog();
        EvtQueryHandle query = log.query(
            QString(),
            QStringLiteral("<QueryList><Query Path='%1'><Select>*[System[(EventID=%2)]]</Select></Query></QueryList>")
                .arg(channel)
                .arg(id),
            EvtQueryChannelPath);
        QList<EvtRecord> found;
        log.next(query, 20, &found);
        return found;
    }

    qint64 timeOf(const QString &channel, int id, int which = 0)
    {
        const QList<EvtRecord> found = events(channel, id);
        // -1 stands for an event that is not there, so a missing one fails a time comparison
        // instead of reading past the end of the list.
        return which < found.size() ? EventLog::msFromFileTime(found.at(which).timeCreated) : -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Start times are local: a zone of its own shows they are read so.
        qputenv("TZ", "Europe/Berlin");
        // The C library may go on using the old zone until it is told to read TZ again.
        tzset();
    }

    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        // Windows programs started through the layer now run the stub instead; getWinEvent() needs
        // this to start powershell.exe.
        QVERIFY(m_host.programs().mapAllToStub(executableFolder() + QStringLiteral("/velmora-progstub")));
    }

    void logonWritesEachPhase()
    {
        const QString sid = m_host.users().add(QStringLiteral("CORP"), QStringLiteral("alice"));
        // The domain is typed in lower case while the account was added as CORP. The user must
        // still be found, and the event keeps the spelling that was typed.
        const ToolRun run = hostctl({QStringLiteral("logon"), QStringLiteral("corp"), QStringLiteral("alice"),
                                 QStringLiteral("--at"), QString::number(kToolsT0), QStringLiteral("--phases"),
                                 QStringLiteral("2000,3000,1000,4000"), QStringLiteral("--gaps"),
                                 QStringLiteral("10,20,30,40")});
        // Each gap comes before its phase: 10 + 2000, 20 + 3000, 30 + 1000, 40 + 4000. The phases
        // thus run from 10 to 2010, 2030 to 5030, 5060 to 6060 and 6100 to 10100 ms after the
        // logon, which are the offsets checked below.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QString profile = QStringLiteral("Microsoft-Windows-User Profile Service/Operational");
        const QString policy = QStringLiteral("Microsoft-Windows-GroupPolicy/Operational");
        const QList<EvtRecord> logon = events(QStringLiteral("Security"), 4624);
        QCOMPARE(logon.size(), 1);
        QCOMPARE(logon.first().data.at(4).second.value.toString(), sid);
        QCOMPARE(logon.first().data.at(6).second.value.toString(), QStringLiteral("corp"));
        // No logon type was given on the command line; 10 is what the tool writes by default.
        QCOMPARE(logon.first().data.at(8).second.value.toUInt(), 10u);
        QCOMPARE(EventLog::msFromFileTime(logon.first().timeCreated), kToolsT0);
        QCOMPARE(events(profile, 1).first().userSid, sid);
        QCOMPARE(timeOf(profile, 1), kToolsT0 + 10);
        QCOMPARE(timeOf(profile, 2), kToolsT0 + 2010);
        QCOMPARE(timeOf(policy, 4001), kToolsT0 + 2030);
        QCOMPARE(timeOf(policy, 8001), kToolsT0 + 5030);
        QCOMPARE(timeOf(policy, 4018), kToolsT0 + 5060);
        QCOMPARE(timeOf(policy, 5018), kToolsT0 + 6060);
        QCOMPARE(events(policy, 5018).first().data.at(2).second.value.toUInt(), 1u);   // ScriptType
        // Oldest first: userinit.exe starts the last phase and explorer.exe ends it, 4000 ms
        // later.
        const QList<EvtRecord> processes = events(QStringLiteral("Security"), 4688);
        QCOMPARE(processes.size(), 2);
        QCOMPARE(EventLog::msFromFileTime(processes.at(0).timeCreated), kToolsT0 + 6100);
        QCOMPARE(processes.at(0).data.at(5).second.value.toString(), QStringLiteral("C:\\Windows\\System32\\userinit.exe"));
        QCOMPARE(EventLog::msFromFileTime(processes.at(1).timeCreated), kToolsT0 + 10100);
        QCOMPARE(processes.at(1).data.at(5).second.value.toString(), QStringLiteral("C:\\Windows\\explorer.exe"));
        // Both in the logon's session; userinit made by the process that did the logon.
        const quint64 logonId = logon.first().data.at(7).second.value.toULongLong();
        QCOMPARE(processes.at(0).data.at(3).second.value.toULongLong(), logonId);
        QCOMPARE(processes.at(1).data.at(3).second.value.toULongLong(), logonId);
        QCOMPARE(processes.at(0).data.at(7).second.value.toULongLong(), logon.first().data.at(16).second.value.toULongLong());
    }

    void refusedWithoutChange_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // This user was never added and no SID is given, so there is nothing to write into the
        // event. With a SID the same logon is accepted, as addAndClear() shows.
        QTest::newRow("unknown user") << QStringList{"logon", "CORP", "mallory"} << 1;
        QTest::newRow("bad JSON") << QStringList{"add", "System", "{\"id\": 41,"} << 1;
        QTest::newRow("event of the wrong shape") << QStringList{"add", "System", "{\"id\": 41, \"time\": \"now\"}"} << 1;
        // The first event is valid, but a bad one beside it must keep the whole array out of the
        // log.
        QTest::newRow("one bad in an array")
            << QStringList{"add", "System", "[{\"id\": 41, \"time\": 1714550400000}, {\"id\": \"x\"}]"} << 1;
        // Four phases are needed and three are given. The SID is there so that the unknown user is
        // not the reason for the failure. Wrong usage exits with 2, refused content with 1.
        QTest::newRow("bad phases") << QStringList{"logon", "CORP", "alice", "--sid", "S-1-5-21-9", "--phases", "1,2,3"}
                                    << 2;
    }

    void refusedWithoutChange()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        // Puts an event in the log beforehand, so the comparison of bytes below has real content
        // to protect.
        QVERIFY(m_host.eventLog().add(m_host.eventLog().kernelPower41(kToolsT0)));
        const QString path = m_host.root() + QLatin1Char('/') + EventLog::fileName();
        const QByteArray before = toolFileBytes(path);
        const ToolRun run = hostctl(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(!run.err.isEmpty());
        QCOMPARE(toolFileBytes(path), before);
    }

    void addAndClear()
    {
        ToolRun run = hostctl({QStringLiteral("logon"), QStringLiteral("CORP"), QStringLiteral("mallory"), QStringLiteral("--sid"),
                           QStringLiteral("S-1-5-21-9")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The two events give the time in the two accepted forms, as ISO text and as milliseconds
        // since 1970. 32768 is 0x8000, the qualifiers value expected below.
        run = hostctl({QStringLiteral("add"), QStringLiteral("System"),
                       QStringLiteral(R"([{"id": 6008, "qualifiers": 32768, "time": "2024-05-01T08:01:00.000Z"},
                                          {"id": 41, "time": 1714550400000}])")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // 08:01:00 is one minute, or 60000 ms, past the base time.
        QCOMPARE(timeOf(QStringLiteral("System"), 6008), kToolsT0 + 60000);
        QCOMPARE(events(QStringLiteral("System"), 6008).first().qualifiers, std::optional<quint16>(0x8000));
        QCOMPARE(timeOf(QStringLiteral("System"), 41), kToolsT0);
        QCOMPARE(events(QStringLiteral("Security"), 4624).first().data.at(4).second.value.toString(),
                 QStringLiteral("S-1-5-21-9"));
        // A clear without a channel name empties all of them, so both System and Security are
        // checked.
        QCOMPARE(hostctl({QStringLiteral("clear")}).exitCode, 0);
        QVERIFY(events(QStringLiteral("System"), 6008).isEmpty());
        QVERIFY(events(QStringLiteral("Security"), 4624).isEmpty());
    }

    // get-winevent as the agent asks it: the newest System 41 or 6008 at or after a local
    // start time.
    void getWinEvent_data()
    {
        QTest::addColumn<QString>("channel");
        // Ids and offsets belong together by position: the first id is written at the first
        // offset, so both lists of a row need the same length.
        QTest::addColumn<QList<int>>("ids");
        QTest::addColumn<QList<qint64>>("offsetsMs");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("answer");   // the line's id; empty for none

        // Ten o'clock in Berlin is 08:00 UTC on this date, exactly the base time. Read as UTC, the
        // start would lie two hours later and the events of these rows would all come before it.
        const QString start = QStringLiteral("2024-05-01T10:00:00");
        QTest::newRow("6008 after the start") << "System" << QList<int>{6008} << QList<qint64>{60000} << start << "6008";
        QTest::newRow("41 before the start") << "System" << QList<int>{41} << QList<qint64>{-1000} << start << "";
        // The start itself is included, whereas the row above lies one second too early.
        QTest::newRow("41 at the start") << "System" << QList<int>{41} << QList<qint64>{0} << start << "41";
        // The 41 is written at 30 s and the 6008 at 20 s, so the answer follows the time and not
        // the order of the ids in the question.
        QTest::newRow("newest of both") << "System" << QList<int>{6008, 41} << QList<qint64>{20000, 30000} << start
                                        << "41";
        QTest::newRow("6008 in another channel") << "Application" << QList<int>{6008} << QList<qint64>{60000} << start
                                                 << "";
        QTest::newRow("another event id") << "System" << QList<int>{1074} << QList<qint64>{60000} << start << "";
        // The date as the agent quotes it: its own quote doubled. Read as one literal, it is
        // no date at all, so nothing before its first quote is taken for the start.
        QTest::newRow("date holding a doubled quote")
            << "System" << QList<int>{6008} << QList<qint64>{60000} << "2024-05-01''; Stop-Computer; ''" << "";
    }

    void getWinEvent()
    {
        QFETCH(QString, channel);
        QFETCH(QList<int>, ids);
        QFETCH(QList<qint64>, offsetsMs);
        QFETCH(QString, date);
        QFETCH(QString, answer);
        QList<EvtRecord> written;
        for (int i = 0; i < ids.size(); ++i) {
            // Ids other than 41 start out as a 6008 event and get their own id and channel below,
            // which is how the 1074 and Application rows are made.
            EvtRecord event = ids.at(i) == 41 ? m_host.eventLog().kernelPower41(kToolsT0 + offsetsMs.at(i))
                                              : m_host.eventLog().unexpectedShutdown6008(kToolsT0 + offsetsMs.at(i));
            event.eventId = quint32(ids.at(i));
            event.channel = channel;
            written << event;
        }
        QVERIFY(m_host.eventLog().add(written));

        QProcess process;
        // Started by its Windows path; the mapping from init() turns this into a run of the stub.
        // The whole command is passed as a single argument, with the row's date placed between the
        // quotes unchanged.
        Host::instance().programs().start(
            process, QStringLiteral("C:\\Windows\\System32\\powershell.exe"),
            {QStringLiteral("get-winevent -FilterHashtable @{Logname='System';ID='41','6008'; StartTime =(Get-Date "
                            "-Date '%1') }  -MaxEvents 1")
                 .arg(date)});
        const ToolRun run = finishTool(process);
        // Finding no event is reported as a failure: exit code 1, a message on the error output
        // and nothing on the standard output, so a caller cannot mistake the message for an
        // answer.
        if (answer.isEmpty()) {
            QCOMPARE(run.exitCode, 1);
            QVERIFY(run.out.isEmpty());
            QVERIFY(!run.err.isEmpty());
        } else {
            QVERIFY2(run.exitCode == 0, run.err.constData());
            // The id has to be a whole field between blanks, so a 41 inside a longer number or a
            // time does not count.
            const QList<QByteArray> fields = run.out.trimmed().split(' ');
            QVERIFY2(fields.contains(answer.toLatin1()), run.out.constData());
        }
    }
};

VELMORA_TEST(TstEventLogTools, "eventlogtools")
#include "tst_eventlogtools.moc"
