#include "testregistry.h"

#include "logcapture.h"
#include "o1localsecrets.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace o1works;

class TstLocalSecrets : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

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
    void cleanup()
    {
        QFile::remove(iniPath());
        O1LocalSecrets::setDefaultFolder(QString());
    }

    void builtInWithoutFile()
    {
        const O1LocalSecrets secrets(m_dir.path());
        QCOMPARE(secrets.filePath(), iniPath());
        QCOMPARE(secrets.value(QStringLiteral("secrets"), QStringLiteral("key"), QStringLiteral("built-in")),
                 QStringLiteral("built-in"));
    }

    void values_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << QByteArray("[secrets]\nkey=from file\n") << "from file";
        QTest::newRow("quoted with blanks and commas") << QByteArray("[secrets]\nkey=\" a, b \"\n") << " a, b ";
        QTest::newRow("other key") << QByteArray("[secrets]\nother=x\n") << "built-in";
        QTest::newRow("other group") << QByteArray("[crashreport]\nkey=x\n") << "built-in";
        QTest::newRow("empty value") << QByteArray("[secrets]\nkey=\n") << "built-in";
        QTest::newRow("unquoted list") << QByteArray("[secrets]\nkey=a,b\n") << "built-in";
        QTest::newRow("empty file") << QByteArray() << "built-in";
    }

    void values()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        writeIni(content);
        QCOMPARE(O1LocalSecrets(m_dir.path()).value(QStringLiteral("secrets"), QStringLiteral("key"),
                                                     QStringLiteral("built-in")),
                 expected);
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
                 QStringLiteral("top secret value"));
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
