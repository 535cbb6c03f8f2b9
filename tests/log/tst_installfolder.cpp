/*
 * Checks what the agent takes from the folder its executable runs in, by starting a copied probe
 * as a separate process and judging it from outside. Each test or data row prepares an
 * installation of its own, runs the probe with a command and a log folder, and compares the JSON
 * it printed. The scripts test also reads the copied files, the override test the finished log.
 * Preparation has to come first, as it puts the probe and the platform settings in place. Nothing
 * is shared between rows, but the second run of the scripts test builds on what the first left
 * behind.
 */
#include "testfiles.h"
#include "testinstall.h"
#include "testpaths.h"
#include "testregistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <utility>

// What depends on the installation folder (the running executable's folder): the shipped
// scripts and "override.ini". The probe is copied into a temporary installation and run
// there against a simulated host of its own.
namespace {

// Puts one space between the items, as QDebug does between streamed values. Items that bring their
// own spaces keep them, so "message timeout: " and "5" end up two spaces apart; the expected log
// text depends on that.
QString spaced(const QStringList &items)
{
    return items.join(QLatin1Char(' '));
}

}  // namespace

class TstInstallFolder : public QObject {
    Q_OBJECT

    bool prepare(TestInstall &install)
    {
        const QString probe = install.program(QStringLiteral("log_probe"));
        const QString built = velmora::test::buildProgram(QStringLiteral("log_probe"));
        // The chain stops at the first step that fails, and the caller's QVERIFY reports it.
        // QFile::copy() does not overwrite, so this works once for an installation.
        return install.isValid() && QFile::copy(built, probe)
               && QFile::setPermissions(probe, QFile::permissions(built))
               && install.writePlatformIni(QStringLiteral("simulated"), 1.0);
    }

    // A failed run gives an empty object after a warning. Callers notice it by their next check:
    // "ok" then reads as false, and the override test asks for a non-empty object.
    QJsonObject runProbe(const TestInstall &install, const QString &command, const QString &logFolder)
    {
        const TestInstall::Result result = install.run(QStringLiteral("log_probe"), {command, logFolder}, 60000);
        if (!result.finished || result.exitCode != 0) {
            qWarning().noquote() << result.describe();
            return {};
        }
        // Trimming comes first, because the output ends in a line break and the last piece of the
        // split would otherwise be empty. Output that is no JSON object ends up as an empty object
        // too.
        const QByteArray json = result.out.trimmed().split('\n').constLast();
        return QJsonDocument::fromJson(json).object();
    }

private Q_SLOTS:
    // The shipped scripts are copied into the data tree at every start, nested ones
    // included, so an upgrade refreshes all of them.
    void shippedScriptsAreRefreshed()
    {
        TestInstall install;
        QVERIFY(prepare(install));
        const QString shipped = install.installDir() + QStringLiteral("/VelmoraScripts");
        QVERIFY(writeFile(shipped + QStringLiteral("/VLWatchDog.ps1"), "v1 top"));
        QVERIFY(writeFile(shipped + QStringLiteral("/modules/deep/helper.psm1"), "v1 nested"));

        const QJsonObject first = runProbe(install, QStringLiteral("path"), install.root() + QStringLiteral("/log1"));
        QVERIFY(first.value(QStringLiteral("ok")).toBool());
        // The probe's paths are compared as text, so the expected folder is resolved first; a
        // temporary folder reached through a link would otherwise differ in spelling.
        const QString installDir = QFileInfo(install.installDir()).canonicalFilePath();
        QCOMPARE(first.value(QStringLiteral("commonDataPath")).toString(), installDir + QLatin1Char('/'));
        // The double slash is expected: the common data path already ends in "/", and
        // "/InstallLog" is added to it. Tidying the join in the agent would break this comparison.
        QCOMPARE(first.value(QStringLiteral("installLogPath")).toString(), installDir + QStringLiteral("//InstallLog"));
        QVERIFY(QFileInfo(installDir + QStringLiteral("/InstallLog")).isDir());

        // The data tree lies under the simulated host's root, not in the installation folder, so
        // shipped and copied scripts are separate files.
        const QString scripts = install.hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/Config/VelmoraScripts");
        QCOMPARE(QFileInfo(first.value(QStringLiteral("scriptsPath")).toString()).canonicalFilePath(),
                 QFileInfo(scripts).canonicalFilePath());
        QCOMPARE(readFile(scripts + QStringLiteral("/VLWatchDog.ps1")), QByteArray("v1 top"));
        QCOMPARE(readFile(scripts + QStringLiteral("/modules/deep/helper.psm1")), QByteArray("v1 nested"));
        // This file has no shipped counterpart. It is there to show, after the second run, that a
        // refresh replaces shipped files without emptying the folder.
        QVERIFY(writeFile(scripts + QStringLiteral("/local.ps1"), "made on the machine"));

        // Both targets exist by now, so a copy that skips existing files would leave "v1" in place
        // and fail below, at the top level or in the nested folder.
        QVERIFY(writeFile(shipped + QStringLiteral("/VLWatchDog.ps1"), "v2 top"));
        QVERIFY(writeFile(shipped + QStringLiteral("/modules/deep/helper.psm1"), "v2 nested"));
        const QJsonObject second = runProbe(install, QStringLiteral("path"), install.root() + QStringLiteral("/log2"));
        QVERIFY(second.value(QStringLiteral("ok")).toBool());
        QCOMPARE(readFile(scripts + QStringLiteral("/VLWatchDog.ps1")), QByteArray("v2 top"));
        QCOMPARE(readFile(scripts + QStringLiteral("/modules/deep/helper.psm1")), QByteArray("v2 nested"));
        QCOMPARE(readFile(scripts + QStringLiteral("/local.ps1")), QByteArray("made on the machine"));
    }

    void overrideFile_data()
    {
        QTest::addColumn<QByteArray>("ini");            // empty: no file
        QTest::addColumn<QVariantMap>("expected");      // values the readers report; null: no override
        QTest::addColumn<QStringList>("logLines");      // lines the log must hold

        // Covers every key the probe prints for an override except "read", which the test checks
        // by itself. The unset value is -2 for sleepAfterDisconnect and disconnectOnInactivity,
        // because -1 is a setting of its own there; the other power saving numbers use -1.
        const QVariantMap defaults{
            {"url", ""}, {"uploadlogs", true}, {"deletelogsafterdays", 0}, {"websocketserver", ""},
            {"starttime", ""}, {"endtime", ""}, {"upgrade", true}, {"acceptedUrl", QVariant()},
            {"acceptedDeleteLogsAfterDays", QVariant()}, {"sleepAfterDisconnect", -2}, {"shiftDuration", -1},
            {"minTimeBetweenShifts", -1}, {"graceTime", -1}, {"disconnectOnInactivity", -2},
            {"disconnectOnInactivityTimeout", -1}, {"disconnectOnInactivityMessage", ""}, {"inactivityTime", -1},
            {"acceptedSleepAfterDisconnect", QVariant()}, {"acceptedShiftDuration", QVariant()},
            {"acceptedMinTimeBetweenShifts", QVariant()}, {"acceptedGraceTime", QVariant()},
            {"acceptedDisconnectOnInactivity", QVariant()}, {"acceptedDisconnectOnInactivityTimeout", QVariant()},
            {"acceptedDisconnectOnInactivityMessage", QVariant()}, {"acceptedInactivityTime", QVariant()}};
        // Works on a copy, so rows do not affect each other, and a row names just what differs
        // from the defaults. A misspelt key is added rather than ignored, and then fails because
        // the probe does not report it.
        const auto with = [&defaults](const QVariantMap &changes) {
            QVariantMap map = defaults;
            for (auto it = changes.cbegin(); it != changes.cend(); ++it)
                map.insert(it.key(), it.value());
            return map;
        };

        QTest::newRow("no file") << QByteArray() << defaults << QStringList{"Override file does not exist"};
        // uploadlogs=1 equals the default and therefore is not among the changes. The log text is
        // one single line, and the web socket server is not part of it.
        QTest::newRow("control and upgrade")
            << QByteArray("[control]\nurl=https://control.test/\nuploadlogs=1\nwebsocketserver=wss://ws.test/x\n"
                          "[upgrade]\nstarttime=09:00 PM\nendtime=11:30 PM\nupgrade=0\n")
            << with({{"url", "https://control.test/"}, {"acceptedUrl", "https://control.test/"},
                     {"websocketserver", "wss://ws.test/x"}, {"starttime", "09:00 PM"}, {"endtime", "11:30 PM"},
                     {"upgrade", false}})
            << QStringList{spaced({"Override settings file exists.", "  Control URL: ", "https://control.test/",
                                   " Log Upload  : ", "true", " Upgrade   : ", "false", " Upgrade Start  : ",
                                   "09:00 PM", " Upgrade End  : ", "11:30 PM"})};
        // The text "true" turns the upload off while 2 in the next row leaves it on: the value
        // counts as a number, text gives 0, and anything but 0 is true.
        QTest::newRow("uploadlogs as the text true") << QByteArray("[control]\nuploadlogs=true\n")
                                                     << with({{"uploadlogs", false}}) << QStringList();
        QTest::newRow("uploadlogs 2") << QByteArray("[control]\nuploadlogs=2\n") << with({{"uploadlogs", true}})
                                      << QStringList();
        // Of this row and the next two, 10 is accepted, while 0 and -3 are not. The raw getter
        // still reports -3, so the accepted value is the one that shows whether an override
        // applies.
        QTest::newRow("deletelogsafterdays 10")
            << QByteArray("[control]\ndeletelogsafterdays=10\n")
            << with({{"deletelogsafterdays", 10}, {"acceptedDeleteLogsAfterDays", 10}}) << QStringList();
        QTest::newRow("deletelogsafterdays 0") << QByteArray("[control]\ndeletelogsafterdays=0\n") << defaults
                                               << QStringList();
        QTest::newRow("deletelogsafterdays negative") << QByteArray("[control]\ndeletelogsafterdays=-3\n")
                                                      << with({{"deletelogsafterdays", -3}}) << QStringList();
        // Two settings are accepted multiplied by 60: a timeout of 5 becomes 300, and the marker
        // -1 of disconnectOnInactivity becomes -60. The marker of sleepAfterDisconnect stays -1
        // and graceTime stays 3. A 0 is accepted for shiftDuration but not for
        // minTimeBetweenShifts, whose accepted value remains null. The log shows the raw numbers,
        // hence "message timeout" 5 and not 300.
        QTest::newRow("power saving markers")
            << QByteArray("[powersavingpolicy]\nsleepAfterDisconnect=-1\ndisconnectOnInactivity=-1\n"
                          "disconnectOnInactivityTimeout=5\nshiftDuration=0\nminTimeBetweenShifts=0\ngraceTime=3\n"
                          "disconnectOnInactivityMessage=Please save your work\n")
            << with({{"sleepAfterDisconnect", -1}, {"acceptedSleepAfterDisconnect", -1},
                     {"disconnectOnInactivity", -1}, {"acceptedDisconnectOnInactivity", -60},
                     {"disconnectOnInactivityTimeout", 5}, {"acceptedDisconnectOnInactivityTimeout", 300},
                     {"shiftDuration", 0}, {"acceptedShiftDuration", 0}, {"minTimeBetweenShifts", 0},
                     {"graceTime", 3}, {"acceptedGraceTime", 3},
                     {"disconnectOnInactivityMessage", "Please save your work"},
                     {"acceptedDisconnectOnInactivityMessage", "Please save your work"}})
            << QStringList{spaced({"Override settings file exists.", " workDuration: ", "0", "Sleep duration : ", "0",
                                   "Inactivity timeout: ", "-1", "Idle timeout: ", "-1", "message: ",
                                   "Please save your work", "message timeout: ", "5", " graceTime  : ", "3"}),
                           spaced({"VL inactivity time: ", "-1"})};
        // Writing -2 is the same as leaving the key out. A timeout of 0 is reported raw but not
        // accepted, unlike the 5 above.
        QTest::newRow("unset markers stay unset")
            << QByteArray("[powersavingpolicy]\nsleepAfterDisconnect=-2\ndisconnectOnInactivity=-2\n"
                          "disconnectOnInactivityTimeout=0\n")
            << with({{"disconnectOnInactivityTimeout", 0}}) << QStringList();
        // Text that is no number is not the same as a missing key: it gives 0, and 0 is an
        // accepted value for this setting.
        QTest::newRow("text reads as 0") << QByteArray("[powersavingpolicy]\nsleepAfterDisconnect=soon\n")
                                         << with({{"sleepAfterDisconnect", 0}, {"acceptedSleepAfterDisconnect", 0}})
                                         << QStringList();
        // Here 0 is accepted, since unset is -1. The power saving keys are absent and keep their
        // defaults.
        QTest::newRow("only the connection policy")
            << QByteArray("[vlConnectionPolicy]\ninactivityTime=0\n")
            << with({{"inactivityTime", 0}, {"acceptedInactivityTime", 0}})
            << QStringList{spaced({"VL inactivity time: ", "0"})};
        // A group's name an administrator left without its "]": the lines of that group
        // are not taken (their group is not known), the rest is, and the lines are named.
        QTest::newRow("a line the parser does not take")
            << QByteArray("[control]\nurl=https://control.test/\nuploadlogs=0\n[proxy\nhost=proxy.test\n"
                          "[powersavingpolicy]\ngraceTime=3\n")
            << with({{"url", "https://control.test/"}, {"acceptedUrl", "https://control.test/"}, {"uploadlogs", false},
                     {"graceTime", 3}, {"acceptedGraceTime", 3}})
            << QStringList{QStringLiteral("holds a line its parser did not take, the agent goes on with the values it "
                                          "did take: lines 4 and 5")};
        // A key on its group's line, and one with a colon for its "=": QSettings would drop
        // both, the second flagged only once it parses the group, the first not at all.
        const std::pair<const char *, const char *> dropped[] = {{"[powersavingpolicy] graceTime=3\n", "line 3"},
                                                                 {"[powersavingpolicy]\ngraceTime: 3\n", "line 4"}};
        for (const auto &[line, number] : dropped) {
            QTest::addRow("a line dropped: %s", QByteArray(line).replace('\n', ' ').trimmed().constData())
                << QByteArray("[control]\nurl=https://control.test/\n") + line
                << with({{"url", "https://control.test/"}, {"acceptedUrl", "https://control.test/"}})
                << QStringList{QStringLiteral("holds a line its parser did not take, the agent goes on with the values "
                                              "it did take: ")
                               + QLatin1String(number)};
        }
    }

    void overrideFile()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QVariantMap, expected);
        QFETCH(QStringList, logLines);

        TestInstall install;
        QVERIFY(prepare(install));
        // Without this the row stands for an installation that has no "override.ini", not for an
        // empty one.
        if (!ini.isEmpty())
            QVERIFY(writeFile(install.installDir() + QStringLiteral("/override.ini"), ini));
        const QString logFolder = install.root() + QStringLiteral("/log");
        const QJsonObject found = runProbe(install, QStringLiteral("override"), logFolder);
        QVERIFY(!found.isEmpty());
        // An invalid QVariant turns into JSON null, which is what the probe prints for an empty
        // optional, so "no override" compares equal.
        const QJsonObject wanted = QJsonObject::fromVariantMap(expected);
        // Walks the expected keys, so a key the probe did not print comes back undefined and
        // fails, even where null was expected.
        for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it) {
            const QJsonValue value = found.value(it.key());
            // Numbers are compared as doubles, so that the same number matches whether JSON holds
            // it as an integer or a floating-point value.
            const bool same = value.isDouble() && it.value().isDouble() ? value.toDouble() == it.value().toDouble()
                                                                        : value == it.value();
            QVERIFY2(same, qPrintable(it.key() + QStringLiteral(": ")
                                      + QString::fromUtf8(QJsonDocument(QJsonObject{{it.key(), value}}).toJson())));
        }

        // The log has this name because the probe destroyed its logger before it exited.
        const QString log = QString::fromUtf8(readFile(logFolder + QStringLiteral("/Velmora.log")));
        // The added line break makes the expected text reach the end of its log line; the time
        // stamp and source position before it are left open.
        for (const QString &line : logLines)
            QVERIFY2(log.contains(line + QLatin1Char('\n')), qPrintable(line + QStringLiteral("\n---\n") + log));
        // A file with lines the parser did not take still counts as read.
        QCOMPARE(found.value(QStringLiteral("read")).toBool(), !ini.isEmpty());
        // The probe looks for the file once but hands the result to two readers, and the message
        // is expected twice.
        if (ini.isEmpty())
            QCOMPARE(log.count(QStringLiteral("Override file does not exist")), 2);
    }
};

VELMORA_TEST(TstInstallFolder, "installfolder")
#include "tst_installfolder.moc"
