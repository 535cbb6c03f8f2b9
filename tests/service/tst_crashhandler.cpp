#include "minidumpreader.h"
#include "sanitizerlogs.h"
#include "testregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The crash handler in a process of its own (velmora-crashprobe): one valid dump per
// crash in the folder of the handler installed last, none without a crash.
class TstCrashHandler : public QObject {
    Q_OBJECT

    struct Run {
        bool finished = false;
        bool crashed = false;
        int code = -1;
        qint64 pid = 0;
    };

    static Run probe(const QStringList &arguments)
    {
        QProcess process;
        // A fault the probe gives back to the sanitizer is meant: its report goes to the
        // probe's stderr, not to the phase's reports, where it would fail the phase.
        if (arguments.value(0) != QLatin1String("normal")) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            velmora::test::keepSanitizerReportsOnStderr(environment);
            process.setProcessEnvironment(environment);
        }
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/velmora-crashprobe"), arguments);
        Run run;
        if (!process.waitForStarted(10000))
            return run;
        run.pid = process.processId();
        run.finished = process.waitForFinished(30000);
        run.crashed = process.exitStatus() == QProcess::CrashExit;
        run.code = process.exitCode();
        return run;
    }

    static QStringList dumps(const QString &folder)
    {
        return QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    }

private Q_SLOTS:
    void faultWritesOneDump_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<quint32>("exceptionCode");
        QTest::newRow("access violation") << "segv" << int(SIGSEGV) << vplat::minidump::ExceptionAccessViolation;
        QTest::newRow("arithmetic") << "fpe" << int(SIGFPE) << vplat::minidump::ExceptionIntegerDivideByZero;
        QTest::newRow("illegal instruction") << "ill" << int(SIGILL) << vplat::minidump::ExceptionIllegalInstruction;
        QTest::newRow("bus error") << "bus" << int(SIGBUS) << vplat::minidump::ExceptionInPageError;
    }

    void faultWritesOneDump()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(quint32, exceptionCode);
        QTemporaryDir dir;
        const Run run = probe({mode, dir.path()});
        QVERIFY(run.finished);
        // The process still dies of its signal, so a supervisor sees the crash.
        QVERIFY(run.crashed);
        QCOMPARE(run.code, signal);

        const QStringList files = dumps(dir.path());
        QCOMPARE(files.size(), 1);
        MinidumpReader dump;
        QVERIFY2(dump.read(dir.filePath(files.first())), qPrintable(dump.error));
        QCOMPARE(dump.signature, vplat::minidump::Signature);
        QCOMPARE(dump.bytes.left(4), QByteArray("MDMP"));
        QCOMPARE(dump.version & 0xFFFF, vplat::minidump::Version);
        QCOMPARE(dump.streamCount, 4u);
        QVERIFY(dump.streams.contains(vplat::minidump::SystemInfoStream));
        QVERIFY(dump.streams.contains(vplat::minidump::ExceptionStream));
        QVERIFY(dump.streams.contains(vplat::minidump::ThreadListStream));
        QVERIFY(dump.streams.contains(vplat::minidump::MiscInfoStream));
        QCOMPARE(dump.platformId, vplat::minidump::PlatformLinux);
        QCOMPARE(dump.architecture, vplat::minidump::ArchitectureAmd64);
        QVERIFY(dump.processors >= 1);
        QCOMPARE(dump.exceptionCode, exceptionCode);
        QCOMPARE(dump.processId, quint32(run.pid));
        QCOMPARE(dump.threadCount, 1u);
        QCOMPARE(dump.threadId, dump.exceptionThreadId);
        QCOMPARE(dump.contextSize, 1232u);
        // The crashing thread's stack, from its stack pointer up.
        QVERIFY(dump.stackSize > 0);
        QVERIFY(dump.stackStart != 0);
    }

    void newestInstallWins()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        const Run run = probe({QStringLiteral("replace"), first.path(), second.path()});
        QVERIFY(run.finished && run.crashed);
        QCOMPARE(dumps(first.path()).size(), 0);
        QCOMPARE(dumps(second.path()).size(), 1);
    }

    void noDumpWithoutCrashOrHandler()
    {
        QTemporaryDir dir;
        Run run = probe({QStringLiteral("normal"), dir.path()});
        QVERIFY(run.finished && !run.crashed);
        QCOMPARE(run.code, 0);
        QCOMPARE(dumps(dir.path()).size(), 0);

        // Removing the handler gives the fault back to whoever handled it before (the
        // default action, or a sanitizer's report).
        run = probe({QStringLiteral("uninstalled"), dir.path()});
        QVERIFY(run.finished);
        QVERIFY(run.crashed || run.code != 0);
        QCOMPARE(dumps(dir.path()).size(), 0);
    }
};

VELMORA_TEST(TstCrashHandler, "crashhandler")
#include "tst_crashhandler.moc"
