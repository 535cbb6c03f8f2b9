/*
 * Checks the facts an agent reads about its machine: BIOS id, system name and version, boot time,
 * host names, error texts, module folder and JSON result files. Tests set a value or inject a
 * fault on the simulated host, call the reader and compare the result and often the log. Two
 * failure rules run through them: readers that return a value give an empty text or 0, while
 * readers that fill an argument leave it as it was. init() runs before each test and row, so
 * instances and faults do not carry over.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/sim/simhost.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vplat;

namespace {

const QString kCimv2 = QStringLiteral("root\\cimv2");

// Builds the moment in the local time zone of the machine running the test, in milliseconds since
// 1970. Expected values made this way hold in any zone as long as the code under test also reads
// the digits as local time.
qint64 localMs(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

}  // namespace

class TstSystemFacts : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
    }

    void machineFactsFromWmi_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("build");
        QTest::addColumn<qint64>("bootMs");

        QTest::newRow("server") << "4C4C4544-0042-3510-8052-B4C04F4B4E32"
                                << "Microsoft Windows Server 2022 Datacenter" << 20348
                                << localMs(2024, 1, 15, 8, 30, 0);
        // Unlike the first row, the id is in lower case: it must come back as written, with no
        // change of case.
        QTest::newRow("workstation") << "ec2a1b9e-7f3c-4d5e-9a0b-1c2d3e4f5a6b" << "Microsoft Windows 11 Enterprise"
                                     << 22631 << localMs(2023, 12, 31, 23, 59, 59);
    }

    void machineFactsFromWmi()
    {
        QFETCH(QString, uuid);
        QFETCH(QString, caption);
        QFETCH(int, build);
        QFETCH(qint64, bootMs);
        QVERIFY(m_host.apply({{QStringLiteral("machine"), QJsonObject{{QStringLiteral("biosUuid"), uuid}}}}));
        QVERIFY(m_host.machine().setOs(caption, {10, 0, build}, true));
        QVERIFY(m_host.machine().setBootTime(bootMs));
        // The build is the third part of the version set above, so 20348 gives "10.0.20348". Two
        // functions must agree on it: getWindowsVer() and getOSVersionString().
        const QString version = QStringLiteral("10.0.%1").arg(build);

        LogCapture log;
        QCOMPARE(O1AgentUtils::getBiosGUID(), uuid);
        QCOMPARE(O1AgentUtils::getOSDescription(), caption);
        QCOMPARE(O1AgentUtils::getWindowsVer(), version);
        QCOMPARE(O1AgentUtils::getLastBootUpTime(), bootMs);
        QCOMPARE(getOSVersionString(), version);

        // QVERIFY2 prints the whole captured log if the line is not found.
        QVERIFY2(log.hasLine(QtDebugMsg, QStringLiteral("BIOS GUID is :  \"%1\"").arg(uuid)), qPrintable(log.allText()));
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("OS Description is :  \"%1\"").arg(caption)));
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("OS Version is :  \"%1\"").arg(version)));
        // The readers leave COM initialized on the calling thread.
        QVERIFY(comInitializedOnThisThread());
    }

    // Whatever WMI cannot give reads as an empty text or 0, and the callers go on.
    void factsWithoutWmi()
    {
        // An empty list leaves the class without instances, so there is no object to read the id
        // from.
        QVERIFY(m_host.wmi().setInstances(kCimv2, QStringLiteral("Win32_ComputerSystemProduct"), {}));
        // One instance with three cases: a null caption, a usable version and no LastBootUpTime at
        // all. A property that cannot be read must not spoil the others, so the version is still
        // returned.
        QVERIFY(m_host.wmi().setInstances(
            kCimv2, QStringLiteral("Win32_OperatingSystem"),
            {{{QStringLiteral("Caption"), QVariant()}, {QStringLiteral("Version"), QStringLiteral("10.0.20348")}}}));
        LogCapture log;
        QCOMPARE(O1AgentUtils::getBiosGUID(), QString());
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("failed to get interface")));
        QCOMPARE(O1AgentUtils::getOSDescription(), QString());
        QVERIFY2(log.contains(QStringLiteral("Get failed for caption with HRESULT")), qPrintable(log.allText()));
        QCOMPARE(O1AgentUtils::getWindowsVer(), QStringLiteral("10.0.20348"));
        QCOMPARE(O1AgentUtils::getLastBootUpTime(), qint64(0));
        // A missing boot time gives 0 without this warning. The "empty" row of bootTimeText_data()
        // has the property with a blank text, and that does warn.
        QVERIFY(!log.contains(QStringLiteral("Invalid bootup time")));

        // The count of 4 allows one failed connection for each of the four calls below. Only the
        // version shows the fault in its value, as it would read "10.0.20348" otherwise; the other
        // three were already empty or 0.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("connectServer"), {}, HrAccessDenied, 4));
        QCOMPARE(O1AgentUtils::getWindowsVer(), QString());
        QCOMPARE(O1AgentUtils::getOSDescription(), QString());
        QCOMPARE(O1AgentUtils::getBiosGUID(), QString());
        QCOMPARE(O1AgentUtils::getLastBootUpTime(), qint64(0));
        QVERIFY(log.contains(QStringLiteral("ConnectServer failed.")));
    }

    // WMI writes a time as fourteen digits, yyyyMMddHHmmss, then a fraction and an offset from UTC
    // in minutes. Just the digits count here, read as local time.
    void bootTimeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");   // 0: rejected as invalid

        const qint64 morning = localMs(2024, 1, 15, 8, 30, 0);
        // The half second is dropped and +060 shifts nothing: the result is 08:30:00 local time
        // exactly, the same as with -480 or with no fraction in the next two rows.
        QTest::newRow("fraction and offset ignored") << "20240115083000.500000+060" << morning;
        QTest::newRow("other offset, same local time") << "20240115083000.000000-480" << morning;
        QTest::newRow("no fraction") << "20240115083000" << morning;
        QTest::newRow("leap day") << "20240229000000.000000+000" << localMs(2024, 2, 29, 0, 0, 0);
        // One digit short of a full time. It is rejected, not padded or read with a shorter
        // seconds field.
        QTest::newRow("thirteen digits") << "2024011508300" << qint64(0);
        QTest::newRow("letter among the digits") << "2024011508x000.000000+000" << qint64(0);
        QTest::newRow("sign among the digits") << "+024011508300.000000+000" << qint64(0);
        // Fourteen digits are not enough: they must also form a real date. The same holds for 29
        // February 2023, while that day in 2024 is accepted above.
        QTest::newRow("month 13") << "20241315083000.000000+000" << qint64(0);
        QTest::newRow("no leap day") << "20230229000000.000000+000" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
    }

    void bootTimeText()
    {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        // Replaces the host's instances with one that has nothing but the boot time, so the row's
        // text is what gets parsed.
        QVERIFY(m_host.wmi().setInstances(kCimv2, QStringLiteral("Win32_OperatingSystem"),
                                          {{{QStringLiteral("LastBootUpTime"), text}}}));
        LogCapture log;
        QCOMPARE(O1AgentUtils::getLastBootUpTime(), expected);
        // The warning must appear exactly when the text is rejected: 0 alone would not tell a
        // caller why.
        QCOMPARE(log.hasLine(QtWarningMsg, QStringLiteral("Invalid bootup time")), expected == 0);
    }

    void fqdn_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");

        QTest::newRow("with a DNS suffix") << "vm01" << "corp.example" << "vm01.corp.example";
        // Without a suffix the name stands alone, with no dot at the end.
        QTest::newRow("without a DNS suffix") << "DESKTOP-7Q2" << "" << "DESKTOP-7Q2";
        // At 25 characters the host part is longer than the 15 that computerName() expects for the
        // short name, so the full name must not be built from that.
        QTest::newRow("long name keeps its length and case") << "Velmora-Pool-Machine-0042" << "eu.corp.example"
                                                             << "Velmora-Pool-Machine-0042.eu.corp.example";
    }

    void fqdn()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QVERIFY(m_host.machine().setHostName(hostName, suffix));

        LogCapture log;
        QString name;
        // Both overloads are checked: one returns success and fills the argument, the other
        // returns the name itself.
        QVERIFY(O1SystemInfo::getFQDN(name));
        QCOMPARE(name, expected);
        QCOMPARE(O1SystemInfo::getFQDN(), expected);
        // The first call only asks for the size, which includes the terminating null.
        // "vm01.corp.example" has 17 characters, so the line must say 18.
        QVERIFY(log.hasLine(QtInfoMsg, QStringLiteral("Got more data Error, will try again for size  %1")
                                           .arg(expected.size() + 1)));
        QVERIFY(log.hasLine(QtInfoMsg, QStringLiteral("Got FQDN  \"%1\"").arg(expected)));
    }

    void fqdnFailure()
    {
        QVERIFY(m_host.machine().setHostName(QStringLiteral("vm01"), QStringLiteral("corp.example")));
        // The count of 2 serves the two getFQDN() calls below, one each. Two failure lines for two
        // calls also show that this error, unlike "more data", is not tried again.
        QVERIFY(m_host.faults().inject(QStringLiteral("identity"), QStringLiteral("computerNameEx"),
                                       {{QStringLiteral("format"), ComputerNameDnsFullyQualified}},
                                       ErrorNotEnoughMemory, 2));
        LogCapture log;
        QString name = QStringLiteral("unchanged");
        QVERIFY(!O1SystemInfo::getFQDN(name));
        QCOMPARE(name, QStringLiteral("unchanged"));
        QCOMPARE(O1SystemInfo::getFQDN(), QString());
        QCOMPARE(log.count(QStringLiteral("GetComputerNameEx failed with error  8")), 2);
        QVERIFY(!log.contains(QStringLiteral("Got FQDN")));

        // The fault is used up: the name is back.
        QCOMPARE(O1SystemInfo::getFQDN(), QStringLiteral("vm01.corp.example"));
    }

    void computerName()
    {
        QVERIFY(m_host.machine().setHostName(QStringLiteral("desktop-7q2-long-name"), QStringLiteral("corp.example")));
        QString name;
        QVERIFY(O1SystemInfo::getComputerName(name));
        // The short name is upper case and cut to 15 characters: "desktop-7q2-long-name" ends
        // after "LON", and the suffix plays no part.
        QCOMPARE(name, QStringLiteral("DESKTOP-7Q2-LON"));

        QVERIFY(m_host.faults().inject(QStringLiteral("identity"), QStringLiteral("computerName"), {},
                                       ErrorAccessDenied));
        name = QStringLiteral("unchanged");
        QVERIFY(!O1SystemInfo::getComputerName(name));
        QCOMPARE(name, QStringLiteral("unchanged"));
    }

    void lastErrorText()
    {
        // The last error belongs to the thread and other calls may overwrite it, so nothing may
        // come between setting it and getLastErrorText().
        setLastError(ErrorAccessDenied);
        quint32 code = 0;
        QString text;
        getLastErrorText(code, text);
        QCOMPARE(code, ErrorAccessDenied);
        // Both sides are trimmed, so a line break at the end of the system's text does not matter
        // here. The checks below add that the returned text is not empty and has no line breaks at
        // all.
        QCOMPARE(text.trimmed(), systemMessageText(ErrorAccessDenied).trimmed());
        QVERIFY(!text.isEmpty());
        QVERIFY(!text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')));

        // A code the system has no text for leaves the caller's text alone.
        setLastError(0x7FFF1234u);
        text = QStringLiteral("kept");
        getLastErrorText(code, text);
        // The code is still handed out when there is no text for it, so a caller can at least
        // report the number.
        QCOMPARE(code, 0x7FFF1234u);
        QCOMPARE(text, QStringLiteral("kept"));
    }

    void moduleFolder()
    {
        const QString folder = getModuleFolder();
        QCOMPARE(folder, QCoreApplication::applicationDirPath());
        // Callers have to add the separator themselves when they append a file name.
        QVERIFY(!folder.endsWith(QLatin1Char('/')));
    }

    void jsonFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QByteArray>("expected");

        // Must stay equal to the array that jsonFile() starts with, as the rows that read nothing
        // expect it back unchanged.
        const QByteArray before = R"([{"kept":1}])";
        QTest::newRow("object appends one element") << QByteArray(R"({"id":"a"})") << true
                                                    << QByteArray(R"([{"kept":1},{"id":"a"}])");
        QTest::newRow("array replaces") << QByteArray(R"([1,{"id":"b"}])") << true << QByteArray(R"([1,{"id":"b"}])");
        QTest::newRow("not JSON leaves the array") << QByteArray("result: ok") << false << before;
        QTest::newRow("empty file leaves the array") << QByteArray() << false << before;
        // Its columns equal those of the row above; only the name tells them apart. jsonFile()
        // compares that name to decide whether to create the file, so both places must be renamed
        // together.
        QTest::newRow("no file leaves the array") << QByteArray() << false << before;
    }

    void jsonFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, read);
        QFETCH(QByteArray, expected);

        const QString path = m_dir->filePath(QStringLiteral("result.json"));
        if (QString::fromLatin1(QTest::currentDataTag()) != QStringLiteral("no file leaves the array")) {
            // The file is closed at the end of this block, which writes buffered bytes to disk
            // before readJsonFile() opens the same path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QJsonArray array = QJsonDocument::fromJson(R"([{"kept":1}])").array();
        QCOMPARE(O1AgentUtils::readJsonFile(path, array), read);
        // Compact output has no spaces or line breaks, so it can be compared byte for byte with
        // the literals of the rows.
        QCOMPARE(QJsonDocument(array).toJson(QJsonDocument::Compact), expected);
    }
};

VELMORA_TEST(TstSystemFacts, "systemfacts")
#include "tst_systemfacts.moc"
