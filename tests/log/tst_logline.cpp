/*
 * Checks the text the logger puts in its file and the signal it raises for trace messages. A
 * typical case logs into a fresh folder through a ScopedLog, ends that log and only then reads
 * Velmora.log back, because a separate writer thread does the writing and the end flushes its
 * queue. The format cases are table driven: a row holds a callable to run, a pattern for the
 * source position and the literal text after it. The remaining cases cover the timestamp, the
 * thread and call site a direct slot sees, the version banner and system error texts.
 */
#include "logfixture.h"
#include "testregistry.h"

#include "common/commonfuncs.h"
#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/osfacts.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>

namespace {

const QLoggingCategory &networkProdCategory()
{
    static const QLoggingCategory category("velmora.network_PROD");
    return category;
}

const QLoggingCategory &prodOnlyCategory()
{
    // The name is nothing but the suffix. It is expected whole, as "[_PROD]", whereas
    // "velmora.network_PROD" is expected as "[velmora.network]".
    static const QLoggingCategory category("_PROD");
    return category;
}

const QLoggingCategory &debugTraceCategory()
{
    // Debug has to be enabled here, since o1TraceLoggingCategory has it off by default and could
    // not show that a debug-level trace reaches the signal.
    static const QLoggingCategory category("agent.Trace.detail", QtDebugMsg);
    return category;
}

using LogAction = std::function<void()>;

}  // namespace

// Lets a LogAction travel in a test data column. It stands outside the unnamed namespace because
// the macro specialises a Qt template.
Q_DECLARE_METATYPE(LogAction)

class TstLogLine : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_round = 0;

    // Gives a new path at each call (round1, round2, ...), so a test calls it once and keeps the
    // result.
    QString nextFolder() { return m_dir.path() + QStringLiteral("/round") + QString::number(++m_round); }

private Q_SLOTS:
    void lineFormat_data()
    {
        QTest::addColumn<LogAction>("action");
        QTest::addColumn<QString>("position");   // source position, "file:line" or a pattern of it
        QTest::addColumn<QString>("rest");       // what follows "(file:line) "

        QTest::newRow("default warning") << LogAction([] { qWarning() << "plain warning" << 7; })
                                         << "tst_logline\\.cpp:\\d+" << "plain warning 7";
        // QDebug puts quotes around a QString but not around a char literal, hence "value" quoted
        // in the expected text.
        QTest::newRow("default_PROD routine")
            << LogAction([] { logDebug(0) << "Routine step" << QStringLiteral("value") << 42; })
            << "tst_logline\\.cpp:\\d+" << "Routine step \"value\" 42";
        QTest::newRow("info") << LogAction([] { qInfo() << "an info line"; }) << "tst_logline\\.cpp:\\d+"
                              << "an info line";
        // The expected text starts with a space of its own, so a line with a category has two
        // spaces after the position.
        QTest::newRow("named _PROD category")
            << LogAction([] { qCDebug(networkProdCategory) << "reply received"; }) << "tst_logline\\.cpp:\\d+"
            << " [velmora.network] reply received";
        QTest::newRow("_PROD alone") << LogAction([] { qCWarning(prodOnlyCategory) << "odd category"; })
                                     << "tst_logline\\.cpp:\\d+" << " [_PROD] odd category";
        QTest::newRow("trace category")
            << LogAction([] { qCWarning(o1TraceLoggingCategory) << "[" << "UPGRADE_INSTALL" << "]" << "failed"; })
            << "tst_logline\\.cpp:\\d+" << " [o1Trace.trace] [ UPGRADE_INSTALL ] failed";
        QTest::newRow("no context") << LogAction([] { QMessageLogger(nullptr, 0, nullptr).warning("from Qt"); })
                                    << ":0" << "from Qt";
        // Hands the handler a made-up context, as the compiler's own __FILE__ has just one path
        // style. The directories go from the position, while separators in the message stay as
        // they are.
        QTest::newRow("windows source path") << LogAction([] {
            O1LogContext context;
            context.file = "C:\\agent\\src\\util\\o1path.cpp";
            context.line = 77;
            context.category = "default";
            O1Log::instance()->getLogHandler()->writeMsg(QtWarningMsg, context, QStringLiteral("mixed/path\\x"), true);
        }) << "o1path\\.cpp:77" << "mixed/path\\x";
        // The backslash here belongs to a directory name: the part after the last separator of
        // either kind is expected. No category is set, and none is printed.
        QTest::newRow("unix source path") << LogAction([] {
            O1LogContext context;
            context.file = "/work/agent/a\\b/loghandler.cpp";
            context.line = 5;
            O1Log::instance()->getLogHandler()->writeMsg(QtDebugMsg, context, QStringLiteral("x"), true);
        }) << "loghandler\\.cpp:5" << "x";
    }

    void lineFormat()
    {
        QFETCH(LogAction, action);
        QFETCH(QString, position);
        QFETCH(QString, rest);

        const QString folder = nextFolder();
        ScopedLog log(folder);
        action();
        log.finish();

        const QStringList lines = readLines(folder + QStringLiteral("/Velmora.log"));
        QCOMPARE(lines.size(), 1);
        // The position goes in as a pattern, the rest escaped, since texts such as "[
        // UPGRADE_INSTALL ]" would otherwise read as a character class. Passing both in one arg()
        // call keeps a "%" in the first from being taken for a place marker.
        const QString expected = QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}:\d{3}  \(PID: %1\) \(TID: %2\) \(%3\) %4$)")
                                     .arg(QCoreApplication::applicationPid())
                                     .arg(vplat::currentThreadId())
                                     .arg(position, QRegularExpression::escape(rest));
        const QRegularExpression pattern(expected);
        // An invalid pattern matches nothing, which would look like a badly formatted line.
        QVERIFY(pattern.isValid());
        QVERIFY2(pattern.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }

    void timeIsLocalWithColonBeforeMilliseconds()
    {
        const QString folder = nextFolder();
        const QDateTime before = QDateTime::currentDateTime();
        {
            ScopedLog log(folder);
            qWarning() << "timed";
        }
        const QDateTime after = QDateTime::currentDateTime();
        // value(0) gives an empty string when nothing was written, so the check of the stamp fails
        // instead of an index going out of range.
        const QString line = readLines(folder + QStringLiteral("/Velmora.log")).value(0);
        // The stamp is 23 characters: 10 for the date, the T, 8 for the time, a colon and 3
        // digits. It is parsed as local time, so a UTC stamp would miss the range below wherever
        // the two differ.
        const QDateTime stamp = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-ddThh:mm:ss:zzz"));
        QVERIFY2(stamp.isValid(), qPrintable(line));
        QVERIFY(stamp >= before.addMSecs(-1) && stamp <= after);
    }

    // Trace messages reach the logger's signal on the thread that logged them, with their
    // call site, whatever the level; other categories never do.
    void tracesReachCollectorOnLoggingThread()
    {
        const QString folder = nextFolder();
        ScopedLog log(folder);

        QThread *seenThread = nullptr;
        O1LogContext seenContext;
        QString seenText;
        std::atomic<int> traces{0};
        // The receiver lives on the test's thread, so an automatic connection would queue the
        // call: the count would still be 0 right after the warning, and the slot would see the
        // wrong thread.
        const QMetaObject::Connection connection = connect(
            log.log(), &O1Log::diagnosticLogHandler, this,
            [&](QtMsgType, const O1LogContext &context, const QString &msg) {
                traces.fetch_add(1);
                seenThread = QThread::currentThread();
                seenContext = context;
                seenText = msg;
            },
            Qt::DirectConnection);

        int tracesAfterWarning = -1;
        int warningLine = 0;
        // The worker's end as ThreadSanitizer sees it: QThread::wait() synchronises inside
        // Qt, where it does not look, and the slot object goes with the disconnect below.
        std::atomic<bool> workerDone{false};
        QThread *worker = QThread::create([&] {
            // Holds the line of the warning just below. The debug trace comes later and overwrites
            // what the slot saw, so its line must be greater.
            warningLine = __LINE__ + 1;
            qCWarning(o1TraceLoggingCategory) << "[" << "OPERATIONAL_FAILURE" << "]" << "disk";
            tracesAfterWarning = traces.load();   // direct: already counted
            qCDebug(debugTraceCategory) << "debug trace";
            qWarning() << "not a trace";
            logDebug(0) << "routine";
            workerDone.store(true, std::memory_order_release);
        });
        worker->start();
        QVERIFY(worker->wait(10000));
        // Pairs with the release store at the worker's end, which makes the plain variables
        // written there readable here.
        QVERIFY(workerDone.load(std::memory_order_acquire));

        QCOMPARE(tracesAfterWarning, 1);
        // Four messages were logged and two count: the plain warning and the routine line are no
        // traces.
        QCOMPARE(traces.load(), 2);
        QCOMPARE(seenThread, worker);
        QCOMPARE(seenText, QStringLiteral("debug trace"));
        QVERIFY(seenContext.file.endsWith("tst_logline.cpp"));
        QVERIFY(seenContext.line > warningLine);
        QVERIFY(!seenContext.function.isEmpty());
        QCOMPARE(seenContext.category, QByteArray("agent.Trace.detail"));
        delete worker;

        // The slot refers to locals of this function, so it must not outlive them. The trace
        // logged next shows that it is gone.
        disconnect(connection);
        qCWarning(o1TraceLoggingCategory) << "after stop";
        QCOMPARE(traces.load(), 2);
    }

    void traceCategoryDefaults()
    {
        QVERIFY(o1TraceLoggingCategory().isWarningEnabled());
        QVERIFY(!o1TraceLoggingCategory().isDebugEnabled());
        QVERIFY(!o1TraceLoggingCategory().isInfoEnabled());
        QCOMPARE(QByteArray(o1TraceLoggingCategory().categoryName()), QByteArray("o1Trace.trace"));
    }

    void banner()
    {
        const QString folder = nextFolder();
        {
            ScopedLog log(folder);
            log.log()->logOSVersionBanner(QStringLiteral("+ Velmora Agent : 3.8.1(2298)\n+ Qt : 6\n"));
        }
        const auto version = vplat::Host::instance().os().version();
        // 64 characters and a newline; the same frame opens and closes the banner.
        const QString frame = QLatin1Char('+') + QString(63, QLatin1Char('-')) + QLatin1Char('\n');
        const QString text = QString::fromUtf8(readFile(folder + QStringLiteral("/Velmora.log")));
        // The usual prefix stands alone on the first line with an empty message, and the banner's
        // own lines follow without one. The time, PID and TID before it vary, hence the comparison
        // of the end only. The caller's text brings its own final newline, or the closing frame
        // would join its last line.
        const QString expected = QStringLiteral(" (:0) \n") + frame
                                 + QStringLiteral("+ Windows OS Version   : Windows %1.%2.%3\n")
                                       .arg(version.major)
                                       .arg(version.minor)
                                       .arg(version.build)
                                 + QStringLiteral("+ Velmora Agent : 3.8.1(2298)\n+ Qt : 6\n") + frame + QLatin1Char('\n');
        QVERIFY2(text.endsWith(expected), qPrintable(text));
        QVERIFY(linePattern().match(text.section(QLatin1Char('\n'), 0, 0)).hasMatch());
    }

    void errorText()
    {
        QCOMPARE(errorMessageText(5), QStringLiteral("Access is denied.\r\n"));
        QCOMPARE(errorMessageText(2), vplat::systemMessageText(2));
        // A code without a system text gives an empty string, not a substitute message.
        QVERIFY(errorMessageText(0x7FFF1234).isEmpty());
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// below it.
VELMORA_TEST(TstLogLine, "logline")
#include "tst_logline.moc"
