#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/inibytes.h"
#include "vplat/sim/simhost.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

using namespace vplat;

namespace {

// When the process pid names started, in clock ticks since boot (the 22nd field of its line).
qint64 startTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toLongLong() : -1;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

class TstIniBytes : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_hostDir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void initTestCase()
    {
        // Its fault points take the parser's copy away.
        QVERIFY(installTemporarySimHost(m_hostDir, m_host));
    }

    void cleanup() { QVERIFY(m_host.faults().clear()); }

    void values_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("leftOut");   // keys QSettings gives that the parse leaves out
        QTest::addColumn<bool>("lineNotTaken");
        QTest::newRow("groups, a key without one, a list")
            << QByteArray("top=1\n[s]\nk=v\nlist=a,b\n[t]\nq=\"a, b\"\n") << QStringList() << false;
        QTest::newRow("last line without its line break") << QByteArray("[s]\nk=v") << QStringList() << false;
        QTest::newRow("a line continued at the end") << QByteArray("[s]\nk=v\\") << QStringList() << false;
        QTest::newRow("a comment at the end with a quote") << QByteArray("[s]\nk=v\n; it's \"so") << QStringList()
                                                           << false;
        QTest::newRow("a group's name without its ]") << QByteArray("[s]\nk=v\n[t\nq=x\n") << QStringList() << true;
        // Its value would run into whatever follows the text: it is no value the text gives.
        QTest::newRow("the last value's quote left open") << QByteArray("[s]\na=1\nk=\"v") << QStringList{"s/k"}
                                                          << true;
        QTest::newRow("an open quote continued at the end") << QByteArray("[s]\na=1\nk=\"v\\")
                                                            << QStringList{"s/k"} << true;
        QTest::newRow("an open quote in the last key") << QByteArray("[s]\na=1\n\"k=v") << QStringList() << true;
        // QSettings flags these only once it parses their group, after the first look at
        // its values.
        QTest::newRow("a line without =") << QByteArray("[s]\na=1\nk: v\n[t]\nq=x\n") << QStringList() << true;
        QTest::newRow("a key whose = is quoted") << QByteArray("[s]\n\"k=v\"\na=1\n") << QStringList() << true;
        QTest::newRow("UTF-16 text")
            << QByteArray(reinterpret_cast<const char *>(u"\xfeff[s]\nk=v\n"), 18) << QStringList() << true;
        // QSettings says nothing of these: the keys after the "]" or the quote are gone.
        QTest::newRow("a key after a group's ]") << QByteArray("[s] k=v\n[t]\nq=x\n") << QStringList() << true;
        QTest::newRow("a quote in a group's line")
            << QByteArray("[s]\na=1\n[t\"x]\nk=v\n[u]\nq=x\n") << QStringList() << true;
        QTest::newRow("a continued group's line") << QByteArray("[s]\\\nk=v\n") << QStringList() << true;
        // An element of "@" makes a list of variants.
        QTest::newRow("a list's last element runs to the end")
            << QByteArray("[s]\na=1\nk=@x, \"abc") << QStringList{"s/k"} << true;
        QTest::newRow("a comment after a group's ]") << QByteArray("[s] ; the first\nk=v\n") << QStringList()
                                                    << false;
        QTest::newRow("a quoted value over lines, one of them like a group's")
            << QByteArray("[s]\nk=\"a\n[t] b\"\nq=x\n") << QStringList() << false;
    }

    // The values a QSettings on a file of the text gives, and never the parse's own ending,
    // whatever the text leaves open at its end.
    void values()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, leftOut);
        QFETCH(bool, lineNotTaken);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file.ini"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        file.close();
        QVariantMap expected;
        {
            const QSettings settings(path, QSettings::IniFormat);
            const QStringList keys = settings.allKeys();
            for (const QString &key : keys)
                expected.insert(key, settings.value(key));
        }
        for (const QString &key : std::as_const(leftOut))
            QVERIFY(expected.remove(key) == 1);

        ParsedIni parsed;
        QVERIFY(parseIniBytes(text, &parsed));
        QCOMPARE(parsed.values, expected);
        QCOMPARE(parsed.lineNotTaken, lineNotTaken);
    }

    // A copy that goes before the parser reads it is read by QSettings as an empty file: the
    // text is unread, never empty. No copy stays in the temporary folder either way.
    void copyThatGoes()
    {
        QTemporaryDir temporary;
        const QByteArray previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        const auto restore = qScopeGuard([&previous] { qputenv("TMPDIR", previous); });

        const QByteArray text("[secrets]\nkey=from file\n");
        QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("parseIniCopy"), {}, 0));
        LogCapture log;
        ParsedIni parsed;
        QVERIFY(!parseIniBytes(text, &parsed));
        QVERIFY(parsed.values.isEmpty());
        QVERIFY2(log.contains(QStringLiteral("not read to its end")), qPrintable(log.allText()));
        QVERIFY(entriesOf(temporary.path()).isEmpty());

        QVERIFY(parseIniBytes(text, &parsed));
        QCOMPARE(parsed.values, (QVariantMap{{QStringLiteral("secrets/key"), QStringLiteral("from file")}}));
        QVERIFY(entriesOf(temporary.path()).isEmpty());
    }

    void sweep_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stays");
        QTest::newRow("its process ended") << "ended" << false;
        QTest::newRow("its pid is another process's now") << "pid reused" << false;
        // It may be parsing right now.
        QTest::newRow("a live process's") << "live" << true;
        QTest::newRow("another account's") << "other account" << true;
        QTest::newRow("a link") << "link" << true;
    }

    // A copy a killed process left goes at the next process's start; nothing another
    // process may be using, nothing of another account and nothing behind a link does.
    void sweep()
    {
        QFETCH(QString, kind);
        QFETCH(bool, stays);
        if (kind == QLatin1String("other account") && ::geteuid() != 0)
            QSKIP("giving a folder to another account needs root");
        const qint64 self = QCoreApplication::applicationPid();
        qint64 pid = self;
        qint64 start = startTicks(self);
        QVERIFY(start > 0);
        if (kind == QLatin1String("ended")) {
            QProcess ended;
            ended.start(QStringLiteral("true"), {});
            QVERIFY(ended.waitForStarted());
            pid = ended.processId();
            QVERIFY(ended.waitForFinished());
        } else if (kind == QLatin1String("pid reused")) {
            start += 1;
        }
        QTemporaryDir temporary;
        QTemporaryDir elsewhere;
        const QString name = QStringLiteral("velmora-ini-%1-%2-a1B2c3").arg(pid).arg(start);
        const QString folder = temporary.filePath(name);
        const QString made = kind == QLatin1String("link") ? elsewhere.filePath(QStringLiteral("target")) : folder;
        QVERIFY(QDir().mkdir(made));
        QFile copy(made + QStringLiteral("/copy-0.ini"));
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write("[secrets]\nkey=x\n") > 0);
        copy.close();
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(made, folder));
        if (kind == QLatin1String("other account"))
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);

        sweepIniCopies(temporary.path());
        QCOMPARE(QFileInfo::exists(folder), stays);
        QVERIFY(QFile::exists(made + QStringLiteral("/copy-0.ini")) == stays);
    }
};

VELMORA_TEST(TstIniBytes, "inibytes")
#include "tst_inibytes.moc"
