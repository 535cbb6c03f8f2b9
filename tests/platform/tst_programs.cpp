/*
 * Checks how a program asked for by its Windows name becomes a child process on Linux, or a clear
 * failure. Each test gets its own host folder and simulated host, installed in this process, so
 * calls through Host::instance() and direct calls on m_host act on the same state. A test adds its
 * mappings through m_host, starts programs through Host::instance(), and then compares the
 * QProcess outcome with what the host's journals recorded. Mappings and rules must be in place
 * before the start, and journal counts rely on the host being new.
 */
#include "temporarysimhost.h"
#include "testbounds.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/childprograms.h"
#include "vplat/hostconfig.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/journal.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <memory>

using velmora::test::kChildRunBoundMs;

using namespace vplat;

namespace {

// A missing field and an empty array both give an empty list, because toArray() falls back to an
// empty array, so this cannot tell the two apart.
QStringList arguments(const QJsonObject &entry)
{
    QStringList list;
    const QJsonArray array = entry.value(QStringLiteral("arguments")).toArray();
    for (const QJsonValue &v : array)
        list << v.toString();
    return list;
}

}  // namespace

class TstPrograms : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Declared after m_dir, so when the test object is destroyed the host goes before the object
    // owning its folder.
    std::unique_ptr<sim::SimHost> m_host;

    // The stub is a separate program that must already be built into this folder, or the tests
    // that map to it cannot run.
    QString stub() const { return executableFolder() + QStringLiteral("/velmora-progstub"); }

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before each test function and each data row, so mappings, rules and
        // journal entries from one row do not reach the next. The folder comes first because the
        // host is created from it.
        m_dir = std::make_unique<TemporaryHostDir>();
        m_host = std::make_unique<sim::SimHost>(m_dir->createHost());
        // A failed check in init() makes Qt Test skip the test function, so no test goes on with
        // an invalid host.
        QVERIFY(m_host->isValid());
        m_host->installInThisProcess();
    }

    void resolution_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expectedProgram");   // "" = unresolved
        QTest::addColumn<QStringList>("expectedArgs");

        const QStringList none;
        // "MSIEXEC" must find the mapping for "msiexec.exe". That mapping carries the leading
        // argument "msiexec", which goes in front of the caller's two, giving three.
        QTest::newRow("mapped, other case, no .exe")
            << QStringLiteral("MSIEXEC") << QStringList{QStringLiteral("/i"), QStringLiteral("x.msi")}
            << QStringLiteral("/bin/true") << QStringList{QStringLiteral("msiexec"), QStringLiteral("/i"), QStringLiteral("x.msi")};
        // The folder part is dropped for the lookup, leaving shutdown.exe. Its mapping has no
        // leading arguments, so "-r" stays alone.
        QTest::newRow("windows path to a mapped name")
            << QStringLiteral("C:\\Windows\\System32\\shutdown.exe") << QStringList{QStringLiteral("-r")}
            << QStringLiteral("/bin/true") << QStringList{QStringLiteral("-r")};
        // The script has no mapping of its own; its extension, in upper case here, sends it to the
        // mapping for cmd.exe. The list is then built as the mapping's "cmd", then "/c", the
        // script path and the caller's "a".
        QTest::newRow("script through cmd.exe")
            << QStringLiteral("/data/setup/Prep.CMD") << QStringList{QStringLiteral("a")} << QStringLiteral("/bin/true")
            << QStringList{QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("/data/setup/Prep.CMD"), QStringLiteral("a")};
        QTest::newRow("absolute executable runs as is")
            << QStringLiteral("/bin/sh") << QStringList{QStringLiteral("-c"), QStringLiteral("true")}
            << QStringLiteral("/bin/sh") << QStringList{QStringLiteral("-c"), QStringLiteral("true")};
        // With an empty expected program, resolution() checks the error text and does not compare
        // arguments, so the empty list only fills the column.
        QTest::newRow("unmapped") << QStringLiteral("ipconfig.exe") << QStringList{QStringLiteral("/release")}
                                  << QString() << none;
    }

    void resolution()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(QString, expectedProgram);
        QFETCH(QStringList, expectedArgs);
        // The mappings are made here and not in resolution_data(), because that function runs
        // before init() creates the host for the row.
        QVERIFY(m_host->programs().map(QStringLiteral("msiexec.exe"), QStringLiteral("/bin/true"), {QStringLiteral("msiexec")}));
        QVERIFY(m_host->programs().map(QStringLiteral("shutdown.exe"), QStringLiteral("/bin/true")));
        QVERIFY(m_host->programs().map(QStringLiteral("cmd.exe"), QStringLiteral("/bin/true"), {QStringLiteral("cmd")}));

        const ChildPrograms::Resolved r = Host::instance().programs().resolve(program, args);
        // Checks both directions at once: a row with an expected program must resolve, and a row
        // without one must not.
        QCOMPARE(r.ok, !expectedProgram.isEmpty());
        if (r.ok) {
            QCOMPARE(r.program, expectedProgram);
            QCOMPARE(r.arguments, expectedArgs);
        } else {
            QCOMPARE(r.error, QStringLiteral("no program configured for ") + program);
        }
    }

    // No mapping is made in this test, so each name is refused. The refusal must show in four
    // places: the warning, the QProcess error, the last error and the journal.
    void unmappedStartFailsClearlyAndIsJournalled()
    {
        QProcess process;
        // Must be set before the call that logs. Qt Test also fails the test if the message does
        // not arrive, so this line checks the exact text too.
        QTest::ignoreMessage(QtWarningMsg, "platform: no program configured for shutdown.exe");
        // Cleared first, so that the ErrorFileNotFound read below cannot be left over from earlier
        // code.
        setLastError(0);
        Host::instance().programs().start(process, QStringLiteral("shutdown.exe"),
                                          {QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("-t"), QStringLiteral("00")});
        QVERIFY(!process.waitForStarted(kChildRunBoundMs));
        QCOMPARE(process.error(), QProcess::FailedToStart);
        QCOMPARE(lastError(), ErrorFileNotFound);

        const QList<QJsonObject> journal = m_host->journal().entries(QStringLiteral("processes"));
        // A refused start is still recorded, exactly once, under the name and arguments that were
        // asked for.
        QCOMPARE(journal.size(), 1);
        QCOMPARE(journal.first().value(QStringLiteral("program")).toString(), QStringLiteral("shutdown.exe"));
        QCOMPARE(arguments(journal.first()), (QStringList{QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("-t"), QStringLiteral("00")}));
        QCOMPARE(journal.first().value(QStringLiteral("error")).toString(), QStringLiteral("no program configured for shutdown.exe"));

        // Should a Linux program carry the name, it still does not run.
        QTest::ignoreMessage(QtWarningMsg, "platform: no program configured for true");
        QProcess linuxName;
        Host::instance().programs().start(linuxName, QStringLiteral("true"), {});
        QVERIFY(!linuxName.waitForStarted(kChildRunBoundMs));
        QCOMPARE(linuxName.error(), QProcess::FailedToStart);

        QTest::ignoreMessage(QtWarningMsg, "platform: no program configured for msra.exe");
        // There is no QProcess here to carry an error, so the return value has to report the
        // refusal.
        QVERIFY(!Host::instance().programs().startDetached(QStringLiteral("msra.exe"), {}));
    }

    void mappedStartRunsTheConfiguredProgram()
    {
        const QString script = m_dir->filePath(QStringLiteral("bin/ipconfig.sh"));
        // The script prints its arguments and exits with 3, which a plain success would not give,
        // so output and exit code together prove that this script ran.
        QVERIFY(writeExecutable(script, "#!/bin/sh\necho \"$@\"\nexit 3\n"));
        // The target is a relative path; the "resolved" entry below must hold the script's full
        // path inside the host folder.
        QVERIFY(m_host->programs().map(QStringLiteral("ipconfig.exe"), QStringLiteral("bin/ipconfig.sh"), {QStringLiteral("pre")}));
        QProcess process;
        process.setWorkingDirectory(m_dir->path());
        Host::instance().programs().start(process, QStringLiteral("ipconfig.exe"), {QStringLiteral("/registerdns")});
        QVERIFY(process.waitForFinished(kChildRunBoundMs));
        QCOMPARE(process.exitCode(), 3);
        // The mapping's "pre" comes before the caller's argument.
        QCOMPARE(process.readAllStandardOutput(), QByteArray("pre /registerdns\n"));

        const QJsonObject entry = m_host->journal().entries(QStringLiteral("processes")).last();
        QCOMPARE(entry.value(QStringLiteral("program")).toString(), QStringLiteral("ipconfig.exe"));
        QCOMPARE(entry.value(QStringLiteral("resolved")).toString(), script);
        QCOMPARE(entry.value(QStringLiteral("folder")).toString(), m_dir->path());
    }

    void progstubAnswersByRule()
    {
        QVERIFY(m_host->programs().mapAllToStub(stub()));
        ProgStubRule rule;
        // Anchored at both ends, so "/release" further down does not match and gets the default
        // answer.
        rule.match = QStringLiteral("^/registerdns$");
        rule.stdoutText = "Registration of the DNS resource records has been initiated.\n";
        rule.exitCode = 7;
        // After the run the host must have one pending fault, which shows that a rule can change
        // the host as well as print text and set an exit code.
        rule.edits << QStringList{QStringLiteral("faults"), QStringLiteral("add"), QStringLiteral("files"),
                                  QStringLiteral("createTempFile"), QStringLiteral("5")};
        // The rule is stored under an upper-case name and the start uses lower case, so the match
        // must ignore case.
        QVERIFY(m_host->programs().rule(QStringLiteral("IPCONFIG.EXE"), rule));

        QProcess process;
        Host::instance().programs().start(process, QStringLiteral("ipconfig.exe"), {QStringLiteral("/registerdns")});
        QVERIFY(process.waitForFinished(kChildRunBoundMs));
        QCOMPARE(process.exitCode(), 7);
        QCOMPARE(process.readAllStandardOutput(), rule.stdoutText);
        QCOMPARE(m_host->faults().pending(), 1);

        // No rule matches: the stub succeeds silently, and still records the call.
        QProcess other;
        Host::instance().programs().start(other, QStringLiteral("ipconfig.exe"), {QStringLiteral("/release")});
        QVERIFY(other.waitForFinished(kChildRunBoundMs));
        QCOMPARE(other.exitCode(), 0);
        QVERIFY(other.readAllStandardOutput().isEmpty());
        const QList<QJsonObject> calls = m_host->journal().entries(QStringLiteral("progstub"));
        // Both the matched and the unmatched call are counted, in order, so last() is the
        // "/release" call.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.last().value(QStringLiteral("program")).toString(), QStringLiteral("ipconfig.exe"));
        QCOMPARE(arguments(calls.last()), QStringList{QStringLiteral("/release")});
    }

    void progstubRunsPowerShellScriptsWithSh()
    {
        QVERIFY(m_host->programs().mapAllToStub(stub()));
        // The space in the name checks that the quoted path in the "& '...'" argument is read as
        // one path.
        const QString script = m_dir->filePath(QStringLiteral("VL Data.ps1"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("echo \"args:$*\"\nexit 4\n");
        // Closing flushes the text to disk; the child could otherwise read an incomplete script.
        file.close();

        QProcess process;
        // The options before the script, and the script path itself, must not reach it: only
        // "-Out" and "a b" appear in the output.
        Host::instance().programs().start(process, QStringLiteral("powershell.exe"),
                                          {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                                           QStringLiteral("Bypass"), QStringLiteral("& '") + script + QStringLiteral("'"),
                                           QStringLiteral("-Out"), QStringLiteral("a b")});
        QVERIFY(process.waitForFinished(kChildRunBoundMs));
        QCOMPARE(process.readAllStandardOutput(), QByteArray("args:-Out a b\n"));
        QCOMPARE(process.exitCode(), 4);
    }

    void detachedStartIsJournalledWithItsPid()
    {
        QVERIFY(m_host->programs().mapAllToStub(stub()));
        qint64 pid = 0;
        QVERIFY(Host::instance().programs().startDetached(QStringLiteral("msra.exe"), {QStringLiteral("/saveasfile"), QStringLiteral("x")},
                                                          m_dir->path(), &pid));
        QVERIFY(pid > 0);
        const QJsonObject entry = m_host->journal().entries(QStringLiteral("processes")).last();
        // The journal must name the same process id that the caller got back.
        QCOMPARE(entry.value(QStringLiteral("childPid")).toInteger(), pid);
        // A detached child has no QProcess to wait on, so the test waits for the stub's own
        // journal entry. This also keeps the test from ending, and its folder from being replaced,
        // before the child has written.
        QVERIFY(m_host->journal().waitFor(QStringLiteral("progstub"), [](const QJsonObject &e) {
            return e.value(QStringLiteral("program")).toString() == QLatin1String("msra.exe");
        }, kChildRunBoundMs));
    }
};

VELMORA_TEST(TstPrograms, "programs")
#include "tst_programs.moc"
