#include "temporarysimhost.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1localsecrets.h"

#include "vplat/codes.h"
#include "vplat/sim/simhost.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace o1works;

class TstLocalSecrets : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<TemporaryHostDir> m_hostDir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());

    std::optional<QString> secret() const
    {
        return O1LocalSecrets(m_dir.path()).value(QStringLiteral("secrets"), QStringLiteral("key"),
                                                  QStringLiteral("built-in"));
    }

    QString iniPath() const { return m_dir.path() + QStringLiteral("/velmora-agent.ini"); }

    void writeIni(const QByteArray &content, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
    {
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        QVERIFY(QFile::setPermissions(iniPath(), permissions));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Its fault points make the file that is there fail to read.
        QVERIFY(installTemporarySimHost(m_hostDir, m_host));
    }

    void cleanup()
    {
        QVERIFY(m_host.faults().clear());
        QFile::remove(iniPath());
        O1LocalSecrets::setDefaultFolder(QString());
    }

    void builtInWithoutFile()
    {
        const O1LocalSecrets secrets(m_dir.path());
        QCOMPARE(secrets.filePath(), iniPath());
        QCOMPARE(secret(), QStringLiteral("built-in"));
        // Nor its folder: "not found" all the same.
        QCOMPARE(O1LocalSecrets(m_dir.path() + QStringLiteral("/gone"))
                     .value(QStringLiteral("secrets"), QStringLiteral("key"), QStringLiteral("built-in")),
                 QStringLiteral("built-in"));
    }

    void values_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");   // null: unread
        QTest::newRow("set") << QByteArray("[secrets]\nkey=from file\n") << "from file";
        QTest::newRow("quoted with blanks and commas") << QByteArray("[secrets]\nkey=\" a, b \"\n") << " a, b ";
        QTest::newRow("other key") << QByteArray("[secrets]\nother=x\n") << "built-in";
        QTest::newRow("other group") << QByteArray("[crashreport]\nkey=x\n") << "built-in";
        QTest::newRow("empty value") << QByteArray("[secrets]\nkey=\n") << "built-in";
        QTest::newRow("empty file") << QByteArray() << "built-in";
        // There and of no use: the secret meant is not known, and the built-in one may not
        // be it.
        QTest::newRow("unquoted list") << QByteArray("[secrets]\nkey=a,b\n") << QString();
        QTest::newRow("a byte array") << QByteArray("[secrets]\nkey=@ByteArray(abc)\n") << QString();
        QTest::newRow("a group's name without its ]") << QByteArray("[secrets\nkey=from file\n") << QString();
        // Lines that QSettings drops, flagged only once it parses their group or not at all.
        QTest::newRow("a colon for the =") << QByteArray("[secrets]\nkey: from file\n") << QString();
        QTest::newRow("the key on the group's line") << QByteArray("[secrets] key=from file\n") << QString();
        QTest::newRow("a quote in a group's line before it")
            << QByteArray("[crash\"report]\n[secrets]\nkey=from file\n") << QString();
        // Lines QSettings would join to the key's line, or hold in a quote with it: the key
        // it gave would be gone, and the built-in value taken without a word.
        QTest::newRow("a stray backslash before it") << QByteArray("[secrets]\nother=abc\\\nkey=from file\n")
                                                     << QString();
        QTest::newRow("a stray backslash before it, CRLF")
            << QByteArray("[secrets]\r\nother=abc\\\r\nkey=from file\r\n") << QString();
        QTest::newRow("a quote over lines, an even count")
            << QByteArray("[secrets]\nother=it\"s\nkey=from file\nmore=2\"x\n") << QString();
        // Named, and the last one stands.
        QTest::newRow("given twice") << QByteArray("[secrets]\nkey=first\nkey=from file\n") << "from file";
    }

    void values()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        writeIni(content);
        LogCapture log;
        const std::optional<QString> found = secret();
        QCOMPARE(found.has_value(), !expected.isNull());
        if (found)
            QCOMPARE(*found, expected);
        else
            QVERIFY2(log.contains(iniPath()), qPrintable(log.allText()));
        // The line that was not taken, or given again, is named with its number.
        const QHash<QByteArray, QString> named{
            {"a stray backslash before it", QStringLiteral("(line 2)")},
            {"a stray backslash before it, CRLF", QStringLiteral("(line 2)")},
            {"a quote over lines, an even count", QStringLiteral("(lines 2 and 4)")},
            {"given twice", QStringLiteral("secrets/key (line 3)")},
        };
        const QString name = named.value(QTest::currentDataTag());
        if (!name.isEmpty())
            QVERIFY2(log.contains(name), qPrintable(log.allText()));
    }

    void fileThatDoesNotRead_data()
    {
        QTest::addColumn<QString>("operation");   // the fault point that fails
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("oversize");   // longer than the bound instead of a fault
        QTest::newRow("I/O error") << "readRegularFile" << int(vplat::ErrorIoDevice) << false;
        QTest::newRow("access denied") << "readRegularFile" << int(vplat::ErrorAccessDenied) << false;
        QTest::newRow("no handle left") << "readRegularFile" << int(vplat::ErrorNotEnoughMemory) << false;
        QTest::newRow("beyond the bound") << QString() << 0 << true;
        // Its parser reads the copy as an empty file.
        QTest::newRow("the parser's copy goes") << "parseIniCopy" << 0 << false;
    }

    // A file that is there and does not read may hold the secret: unread, never the
    // built-in value, each time it fails; it gives its value once it reads.
    void fileThatDoesNotRead()
    {
        QFETCH(QString, operation);
        QFETCH(int, code);
        QFETCH(bool, oversize);
        const QByteArray content("[secrets]\nkey=from file\n");
        writeIni(oversize ? content + "; " + QByteArray(int(O1LocalSecrets::kMaxFileBytes), 'x') + '\n' : content);
        if (!oversize)
            QVERIFY(m_host.faults().inject(QStringLiteral("files"), operation,
                                           operation == QLatin1String("readRegularFile")
                                               ? QVariantMap{{"path", iniPath()}}
                                               : QVariantMap(),
                                           code, 2));
        LogCapture log;
        QCOMPARE(secret(), std::nullopt);
        QCOMPARE(secret(), std::nullopt);
        QVERIFY2(log.contains(iniPath()), qPrintable(log.allText()));
        // A file past the bound waits until it is made smaller: the warning says how small.
        QCOMPARE(log.contains(QStringLiteral("is larger than 65536 bytes, the most it may hold")), oversize);
        if (oversize)
            writeIni(content);
        QCOMPARE(secret(), QStringLiteral("from file"));
    }

    void defaultFolder()
    {
        writeIni("[secrets]\nkey=from file\n");
        QCOMPARE(O1LocalSecrets().value(QStringLiteral("secrets"), QStringLiteral("key"), QStringLiteral("b")),
                 QStringLiteral("b"));
        O1LocalSecrets::setDefaultFolder(m_dir.path());
        QCOMPARE(O1LocalSecrets().value(QStringLiteral("secrets"), QStringLiteral("key"), QStringLiteral("b")),
                 QStringLiteral("from file"));
    }

    void sharedFileIsReportedWithoutItsValues()
    {
        writeIni("[secrets]\nkey=top secret value\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                         | QFile::ReadOther);
        LogCapture log;
        QCOMPARE(O1LocalSecrets(m_dir.path()).value(QStringLiteral("secrets"), QStringLiteral("key"), QString()),
                 std::optional<QString>(QStringLiteral("top secret value")));
        QCOMPARE(log.lines().size(), 1);
        QCOMPARE(log.lines().first().type, QtWarningMsg);
        QVERIFY(log.allText().contains(iniPath()));
        QVERIFY(!log.allText().contains(QLatin1String("top secret")));

        writeIni("[secrets]\nkey=x\n");
        log.clear();
        O1LocalSecrets(m_dir.path()).value(QStringLiteral("secrets"), QStringLiteral("key"), QString());
        QVERIFY(log.lines().isEmpty());
    }
};

VELMORA_TEST(TstLocalSecrets, "localsecrets")
#include "tst_localsecrets.moc"
