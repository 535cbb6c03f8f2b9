/*
 * Runs the agent's system helpers against a simulated host and checks what they return, log and
 * start. Each test prepares the host's registry, event log, users or program rules, calls a
 * helper, then reads the effects back through the log capture and the host's journals. Programs
 * are mapped to a stub that still runs as a real child process, so tests that start one detached
 * or hold its handle wait for its end before the host goes. The fixture is built anew for each
 * test function and data row, so no state passes from one to the next.
 */
#include "keyvaultfixture.h"
#include "logcapture.h"
#include "testbounds.h"
#include "testprocesses.h"
#include "testregistry.h"

#include "o1processutil.h"
#include "o1shellutil.h"
#include "o1systeminfo.h"

#include "vplat/accounts.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/progstubrule.h"
#include "vplat/registry.h"
#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"
#include "vplat/wait.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPair>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace vplat;

namespace {

// The sysprep helper has to look under this key: the "complete" row can pass only if the value
// written here is the one it reads.
const QString kSetupState = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State");

// Gives the journal entries of process starts in the order the agent made them, one per start.
// Callers rely on that order when they index the list, and on an empty list to show that nothing
// was started.
QList<QJsonObject> starts()
{
    return Host::instance().journal().entries(QStringLiteral("processes"));
}

}  // namespace

// The registry, set-up state, command, file and user-process helpers.
class TstSystemHelpers : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyVaultHost> m_host;

private Q_SLOTS:
    // Qt Test runs this before each test function and each row of its data, so a registry value or
    // program rule set by one row is gone in the next.
    void init()
    {
        m_host = std::make_unique<KeyVaultHost>();
        QVERIFY(m_host->isValid());
        // Must come before a helper is called, since the tests start programs such as shutdown.exe
        // and expect the stub to run and journal in their place.
        QVERIFY(m_host->mapProgramsToStub());
    }

    // Runs after a failed test too. The test that ends the host itself leaves a null pointer here,
    // and resetting that does nothing.
    void cleanup() { m_host.reset(); }

    void sysprepState_data()
    {
        QTest::addColumn<QString>("state");   // null: no value
        QTest::addColumn<bool>("complete");
        QTest::newRow("complete") << "IMAGE_STATE_COMPLETE" << true;
        // The state is compared with its case: the right word in small letters does not count as
        // complete.
        QTest::newRow("other case") << "image_state_complete" << false;
        QTest::newRow("generalized") << "IMAGE_STATE_GENERALIZE_RESEAL_TO_OOBE" << false;
        // A default QString is null, which the test tells apart from an empty text: the value is
        // then never written.
        QTest::newRow("absent") << QString() << false;
    }

    void sysprepState()
    {
        QFETCH(QString, state);
        QFETCH(bool, complete);
        // The test for null, not for empty, is what leaves the registry without the value in the
        // "absent" row.
        if (!state.isNull())
            QVERIFY(m_host->host().registry().setValue(kSetupState, QStringLiteral("ImageState"), RegValue{RegSz, state}));
        LogCapture log;
        QCOMPARE(O1AgentUtils::isSysprepComplete(), complete);
        // The state is logged in each row, also when there is no value to read.
        QVERIFY(log.contains(QStringLiteral("Sysprep state: ")));
    }

    // Deletes a small tree, checks the order of the deletions from the log, then deletes it again
    // to see how the helper gives up on a key that is gone.
    void registryTreeDeletion()
    {
        const QString base = QStringLiteral("HKEY_USERS\\S-1-5-21-9\\Drives");
        // Creating the deep key also creates the key above it, so the tree becomes Drives with the
        // children A and B, and C under A.
        for (const char *key : {"\\A\\C", "\\B"})
            QVERIFY(m_host->host().registry().createKey(base + QLatin1String(key)));
        LogCapture log;
        // The root is passed apart from the path, so the path here starts below HKEY_USERS while
        // the checks use the full name.
        QVERIFY(O1AgentUtils::RegDelnodeRecurse(RegRoot::Users, QStringLiteral("S-1-5-21-9\\Drives")));
        QVERIFY(!m_host->host().registry().keyExists(base));
        // Only the named key and what is under it may go; its parent has to stay.
        QVERIFY(m_host->host().registry().keyExists(QStringLiteral("HKEY_USERS\\S-1-5-21-9")));
        // The last child collected goes first, each child's own children before it.
        QStringList order;
        // Takes the text after the last backslash and drops the quote that closes the logged path,
        // so a line ending in Drives\A\C" gives C.
        for (const LogCapture::Line &line : log.matching(QStringLiteral("Final RegDelKey: ")))
            order << line.text.section(QLatin1Char('\\'), -1).remove(QLatin1Char('"'));
        // Drives has the children A and B: B goes first, then A is entered and loses C before it
        // goes itself, and Drives is last, once it is empty.
        QCOMPARE(order, (QStringList{"B", "C", "A", "Drives"}));

        // The first deletion's lines are dropped so that the counts below belong to the second
        // call alone.
        log.clear();
        QVERIFY(!O1AgentUtils::RegDelnodeRecurse(RegRoot::Users, QStringLiteral("S-1-5-21-9\\Drives")));
        // A missing key is tried five times, numbered 0 to 4, and each try logs one line. The
        // giving up is logged once, with the number 5, and the call returns false.
        QCOMPARE(log.count(QStringLiteral(" not found Retry : ")), 5);
        for (int attempt = 0; attempt < 5; ++attempt)
            QVERIFY(log.contains(QStringLiteral(" not found Retry :  %1").arg(attempt)));
        QCOMPARE(log.count(QStringLiteral(" failed to open Retry :  5")), 1);
    }

    // Each command starts its program by its full path and says so as a warning. Nothing
    // in the agent waits for them: the test waits until each has run and ended.
    void commandsStartByTheirFullPath()
    {
        LogCapture log;
        QVERIFY(O1AgentUtils::o1RegisterDNS());
        QVERIFY(O1AgentUtils::o1ReleaseIp());
        QVERIFY(O1AgentUtils::o1RestartCommand());
        QVERIFY(O1AgentUtils::o1ShutdownCommand());
        // Two of the four calls go through ipconfig and two through shutdown, so each text is
        // expected twice.
        QCOMPARE(log.count(QStringLiteral("ipconfig command has been started.")), 2);
        QCOMPARE(log.count(QStringLiteral("Shutdown command has been started.")), 2);
        for (const LogCapture::Line &line : log.lines())
            if (line.text.contains(QLatin1String("command has been started.")))
                QCOMPARE(line.type, QtWarningMsg);
        // Starts are journaled in the order of the calls, even though the programs themselves may
        // run in another order, so they can be compared by index.
        const QList<QJsonObject> started = starts();
        // The count is checked first because the loop below reads four entries by index.
        QCOMPARE(started.size(), 4);
        // Restart and shutdown differ only in -r and -s; both force applications to close (-f) and
        // leave no delay (-t 00).
        const QList<QPair<QString, QJsonArray>> expected{
            {QStringLiteral("C:\\Windows\\System32\\ipconfig.exe"), QJsonArray{"/registerdns"}},
            {QStringLiteral("C:\\Windows\\System32\\ipconfig.exe"), QJsonArray{"/release"}},
            {QStringLiteral("C:\\Windows\\System32\\shutdown.exe"), QJsonArray{"-r", "-f", "-t", "00"}},
            {QStringLiteral("C:\\Windows\\System32\\shutdown.exe"), QJsonArray{"-s", "-f", "-t", "00"}}};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(started.at(i).value(QStringLiteral("program")).toString(), expected.at(i).first);
            QCOMPARE(started.at(i).value(QStringLiteral("arguments")).toArray(), expected.at(i).second);
        }
        // Detached, they run in any order.
        const auto ran = [] {
            // Builds one text per program that ran, its name and arguments joined by spaces. These
            // entries come from the stub as it runs and hold the bare program name, not the full
            // path found in the entries of the starts.
            QStringList commands;
            for (const QJsonObject &entry : Host::instance().journal().entries(QStringLiteral("progstub"))) {
                QStringList words{entry.value(QStringLiteral("program")).toString()};
                for (const QJsonValue &argument : entry.value(QStringLiteral("arguments")).toArray())
                    words << argument.toString();
                commands << words.join(QLatin1Char(' '));
            }
            // Sorting makes the result independent of which child wrote first, so it can be
            // compared with a fixed list.
            commands.sort();
            return commands;
        };
        // The lambda is called again on each try, so the journal is read afresh until four entries
        // are there or the bound is reached. The contents are compared only after that.
        QTRY_COMPARE_WITH_TIMEOUT(ran().size(), 4, velmora::test::kChildRunBoundMs);
        QCOMPARE(ran(), (QStringList{"ipconfig.exe /registerdns", "ipconfig.exe /release", "shutdown.exe -r -f -t 00",
                                     "shutdown.exe -s -f -t 00"}));
        const QByteArray root = m_host->host().root().toUtf8();
        // An entry in the journal does not mean its program has ended. The children are found by
        // the host's root in their environment, and none may be left when cleanup removes the
        // host.
        QTRY_VERIFY_WITH_TIMEOUT(velmora::test::processesWithEnvironment("VELMORA_HOST_ROOT", root).isEmpty(),
                                 velmora::test::kChildRunBoundMs);
    }

    // Nothing in the agent waits for a command it started detached. One held before its
    // first write, far past its test, is ended by the fixture's end before the host's
    // folder goes (the write would come into the folder during or after its removal), and
    // fails the phase, named: here a phase of the test's own.
    void heldCommandEndsBeforeItsFolderGoes()
    {
        QTemporaryDir phase;
        QVERIFY(phase.isValid() && QDir(phase.path()).mkdir(QStringLiteral("Testing")));
        // Whether the variable was set is kept apart from its value, so that it can be unset again
        // instead of being left set but empty.
        const bool inPhase = qEnvironmentVariableIsSet(velmora::test::kPhaseVariable);
        const QByteArray outerPhase = qgetenv(velmora::test::kPhaseVariable);
        // A failed check returns from the function at once, so the variable is restored by a guard
        // and not by a last statement. The guard is declared after the temporary folder and so
        // runs before the folder is removed.
        const auto restorePhase = qScopeGuard([&] {
            if (inPhase)
                qputenv(velmora::test::kPhaseVariable, outerPhase);
            else
                qunsetenv(velmora::test::kPhaseVariable);
        });
        // Has to be set before the host ends. The record of the leftover program then goes to this
        // phase and not to the one the test runs in, which it would fail.
        qputenv(velmora::test::kPhaseVariable, QFile::encodeName(phase.path()));

        ProgStubRule hold;
        hold.match = QStringLiteral("/registerdns");
        hold.holdMs = 100000000;   // far beyond the fixture's wait below
        // The rule must be in place before the start. It applies to the ipconfig.exe call that has
        // /registerdns among its arguments.
        QVERIFY(m_host->host().programs().rule(QStringLiteral("ipconfig.exe"), hold));
        QVERIFY(O1AgentUtils::o1RegisterDNS());
        // Kept as a copy because the path is still needed after the host is gone.
        const QString root = m_host->host().root();
        const QString command = QStringLiteral("/velmora-progstub ipconfig.exe /registerdns");
        // Past its start, in its hold: the program itself, not the test's copy on its way.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QList<velmora::test::TestProcess> running =
                    velmora::test::processesWithEnvironment("VELMORA_HOST_ROOT", root.toUtf8());
                // Exactly one process may carry this host's root, and its command line must
                // already be the stub's.
                return running.size() == 1 && running.first().commandLine.endsWith(command);
            }(),
            velmora::test::kChildRunBoundMs);

        const QString ended = QStringLiteral("a program of the host %1 still ran at its end: pid ").arg(root);
        // Must be announced before the host ends; Qt Test fails the test if the warning does not
        // come. Root and command are escaped because they hold characters such as dots, and giving
        // both to one arg call keeps a percent sign in the first from being replaced by the
        // second.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^%1[0-9]+: .*%2$")
                                                                  .arg(QRegularExpression::escape(ended),
                                                                       QRegularExpression::escape(command))));
        // Shortens the fixture's wait for its programs to 300 ms; the hold is far longer, so the
        // program has to be ended by force.
        m_host->setEndWaitMs(300);
        // The host ends here instead of in cleanup, so that its effects can be checked while the
        // test's own phase still exists.
        m_host.reset();
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(velmora::test::processesWithEnvironment("VELMORA_HOST_ROOT", root.toUtf8()).isEmpty());
        const QDir leftovers(velmora::test::leftoversFolder(phase.path()));
        // One leftover program gives one record, with the same text as the warning; the text is
        // trimmed before its end is compared, so a line break there does no harm.
        const QStringList records = leftovers.entryList(QDir::Files);
        QCOMPARE(records.size(), 1);
        QFile record(leftovers.filePath(records.first()));
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QString text = QString::fromLocal8Bit(record.readAll());
        QVERIFY2(text.contains(ended) && text.trimmed().endsWith(command), qPrintable(text));
    }

    // The stand-in answers the query from the System log; rules play only the program's own
    // failures.
    void gracefulShutdown_data()
    {
        QTest::addColumn<int>("eventId");      // a System event after the boot; 0 for none
        QTest::addColumn<QByteArray>("stderrText");
        QTest::addColumn<int>("delayMs");      // a rule's, when it has text or a delay
        QTest::addColumn<bool>("graceful");
        QTest::addColumn<QString>("logged");

        QTest::newRow("unclean shutdown event") << 6008 << QByteArray() << 0 << false << "Shutdown was Ungraceful";
        QTest::newRow("restart without a clean shutdown") << 41 << QByteArray() << 0 << false
                                                          << "Shutdown was Ungraceful";
        // With only the events from before the boot in the log the query finds nothing, and that
        // counts as a graceful shutdown.
        QTest::newRow("no events") << 0 << QByteArray() << 0 << true << "No Event Returned: The shutdown was graceful";
        // A query that did not run says nothing of a graceful shutdown.
        QTest::newRow("other error") << 0 << QByteArray("The RPC server is unavailable") << 0 << false
                                     << "Shutdown query error output: The RPC server is unavailable";
        // The bound itself is what this row waits for: 30 ms.
        QTest::newRow("hang") << 0 << QByteArray() << 100000000 << false << "Wait Failed";
    }

    // Places events on both sides of a boot time, adds a program rule where the row needs a
    // failure, and checks both the verdict and the line logged for it.
    void gracefulShutdown()
    {
        QFETCH(int, eventId);
        QFETCH(QByteArray, stderrText);
        QFETCH(int, delayMs);
        QFETCH(bool, graceful);
        QFETCH(QString, logged);
        const QString boot = QStringLiteral("2024-05-01T08:00:00");
        // One minute after the boot, in milliseconds: 08:01:00. The older events use this less
        // 120000, which is 07:59:00 and so just before the boot. The boot text has no offset and
        // is read as local time.
        const qint64 after = QDateTime::fromString(boot, Qt::ISODate).toMSecsSinceEpoch() + 60000;
        vplat::sim::SimHost::EventLog &log = m_host->host().eventLog();
        // One of each before the boot: the query looks only after it.
        QVERIFY(log.add({log.kernelPower41(after - 120000), log.unexpectedShutdown6008(after - 120000)}));
        // Rows with the number 0 add nothing here and keep only the two events from before the
        // boot.
        if (eventId == 41)
            QVERIFY(log.add(log.kernelPower41(after)));
        else if (eventId == 6008)
            QVERIFY(log.add(log.unexpectedShutdown6008(after)));
        if (!stderrText.isEmpty() || delayMs > 0) {
            ProgStubRule rule;
            rule.match = QStringLiteral("get-winevent");
            rule.stderrText = stderrText;
            rule.exitCode = 1;
            rule.delayMs = delayMs;
            QVERIFY(m_host->host().programs().rule(QStringLiteral("powershell.exe"), rule));
        }
        // Time is scaled only for the row that waits out the bound. The others wait for a real
        // child to answer and keep the full bound.
        if (delayMs > 0)
            vplat::setTimeScale(KeyVaultHost::ModuleTimeScale);
        LogCapture capture;
        QCOMPARE(O1AgentUtils::osShutdownGraceful(boot), graceful);
        QVERIFY2(capture.contains(logged), qPrintable(capture.allText()));
        // The query's own wording for an empty result must not reach the log; the row without
        // events logs the helper's own sentence instead.
        QVERIFY(!capture.contains(QStringLiteral("No events were found")));
        QCOMPARE(starts().first().value(QStringLiteral("program")).toString(),
                 QStringLiteral("C:\\Windows\\System32\\powershell.exe"));
    }

    void gracefulShutdownQuotesTheDate()
    {
        // The whole text reaches Get-Date as one value, which it cannot read as a date: the
        // query fails, and a failed query says nothing of a graceful shutdown.
        QVERIFY(!O1AgentUtils::osShutdownGraceful(QStringLiteral("2024-05-01'; Stop-Computer; '")));
        // The whole query is the first argument of the one program started.
        const QString query = starts().first().value(QStringLiteral("arguments")).toArray().first().toString();
        // In a single-quoted PowerShell text two quotes stand for one, so each quote in the date
        // is doubled. The three quotes at the end are one doubled quote and the closing one, and
        // Stop-Computer stays part of the text.
        QVERIFY2(query.contains(QStringLiteral("(Get-Date -Date '2024-05-01''; Stop-Computer; ''') }  -MaxEvents 1")),
                 qPrintable(query));
    }

    void configFile()
    {
        LogCapture log;
        // An empty configuration gives an empty path and a log line, and leaves no file in the
        // download folder.
        QVERIFY(O1AgentUtils::createConfigFile(QString()).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Empty configuration passed, will not be saved to file")));
        const QString download = O1Path::instance()->getDownloadPath();
        QVERIFY(QDir(download).entryList(QDir::Files).isEmpty());

        // The umlaut takes two bytes in UTF-8, so a file written in a one-byte encoding would not
        // read back as the same text.
        const QString text = QStringLiteral("<config>ü</config>\n");
        const QString path = O1AgentUtils::createConfigFile(text);
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(download).absoluteFilePath());
        QVERIFY(QFileInfo(path).fileName().startsWith(QStringLiteral("Cnf")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), text);

        // Injected only now, so that the successful call above is not hit. When no temporary file
        // can be made the helper returns an empty path.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("createTempFile"), {},
                                               ErrorAccessDenied));
        QVERIFY(O1AgentUtils::createConfigFile(text).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to create temp file name  0")));
    }

    void moduleFilePath()
    {
        // The canonical path has its symbolic links resolved, so the helper must give the resolved
        // path even when the test is started through a link.
        QCOMPARE(getModuleFilePath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QCOMPARE(getModuleFolder(), QFileInfo(getModuleFilePath()).absolutePath());
    }

    void sessionUserUpn()
    {
        // Alice has a principal name and bob has none, which gives one lookup that succeeds and
        // one that fails.
        const QString aliceSid = m_host->host().users().add(QStringLiteral("CORP"), QStringLiteral("alice"),
                                                            QStringLiteral("alice@corp.example"));
        const QString localSid = m_host->host().users().add(QStringLiteral("DESK-1"), QStringLiteral("bob"));
        // The starting text shows whether the output was written: it has to be replaced on success
        // and left alone when the user has no principal name.
        std::wstring upn = L"unchanged";
        QVERIFY(getSessionUserUPN(UserToken::forUser(aliceSid, QStringLiteral("alice"), QStringLiteral("CORP")), upn));
        QCOMPARE(QString::fromStdWString(upn), QStringLiteral("alice@corp.example"));
        upn = L"unchanged";
        QVERIFY(!getSessionUserUPN(UserToken::forUser(localSid, QStringLiteral("bob"), QStringLiteral("DESK-1")), upn));
        QCOMPARE(QString::fromStdWString(upn), QStringLiteral("unchanged"));
        LogCapture log;
        // A default token is no valid one, so impersonation fails with 6, the platform's code for
        // an invalid handle.
        QVERIFY(!getSessionUserUPN(UserToken(), upn));
        QVERIFY(log.contains(QStringLiteral("ImpersonateLoggedOnUser failed with Error[6]")));
        // The thread acts as the agent again: its own account has no principal name.
        QString name;
        // Had the thread kept acting as alice, this lookup would succeed with her name.
        QCOMPARE(Host::instance().accounts().userNameEx(NameUserPrincipal, &name), ErrorNoneMapped);
    }

    // Follows one start from the token to the journal entry: the shell that runs the command, the
    // user, the folder, the hidden window and the flags.
    void elevatedUserProcess()
    {
        const QString sid = m_host->host().users().add(QStringLiteral("CORP"), QStringLiteral("alice"));
        const UserToken token = UserToken::forUser(sid, QStringLiteral("alice"), QStringLiteral("CORP"));
        const QString folder = O1ShellUtil::getLocalAppDataFolder(token);
        QCOMPARE(folder, m_host->host().root() + QStringLiteral("/Users/alice/AppData/Local"));
        O1ProcessUtil::ProcessInformation information;
        LogCapture log;
        QVERIFY(O1ProcessUtil::startElevatedUserProcess(token, QStringLiteral("msra.exe /saveasfile inv.xml secret"),
                                                        folder, information));
        QVERIFY(information.processId > 0);
        QCOMPARE(starts().size(), 1);
        const QJsonObject start = starts().first();
        QCOMPARE(start.value(QStringLiteral("program")).toString(), QStringLiteral("C:\\Windows\\System32\\cmd.exe"));
        // The command follows /C without a space, and the leading space belongs to the line; both
        // count towards the length limit checked further down.
        QCOMPARE(start.value(QStringLiteral("commandLine")).toString(),
                 QStringLiteral(" /Cmsra.exe /saveasfile inv.xml secret"));
        QCOMPARE(start.value(QStringLiteral("user")).toString(), QStringLiteral("CORP\\alice"));
        QCOMPARE(start.value(QStringLiteral("folder")).toString(), folder);
        QVERIFY(start.value(QStringLiteral("hidden")).toBool());
        QCOMPARE(start.value(QStringLiteral("creationFlags")).toInteger(), 0x08000020);
        // Only the program's name is logged.
        QVERIFY(log.contains(QStringLiteral("Launch  \"msra.exe\"")));
        // The arguments can hold a password, so the word that was on the command line must not
        // appear anywhere in the log.
        QVERIFY(!log.allText().contains(QStringLiteral("secret")));
        // The program writes its journal into the host as it ends: it ends before the
        // test's host goes.
        QCOMPARE(vplat::waitForOne(information.process, velmora::test::kChildRunBoundMs), vplat::WaitObject0);
    }

    // The command is run by cmd.exe, where these characters would chain, pipe, expand or split it.
    // Such commands are refused as a whole, not escaped.
    void elevatedUserProcessRefusals_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("folder");
        QTest::newRow("second command") << "msra.exe & del x" << QString();
        QTest::newRow("pipe") << "msra.exe | more" << QString();
        QTest::newRow("variable") << "msra.exe %TEMP%" << QString();
        QTest::newRow("quote") << "msra.exe \"a\"" << QString();
        QTest::newRow("line break") << "msra.exe\nformat" << QString();
        // The nine characters of "msra.exe " and 248 more make 257; with the three of " /C" that
        // is 260, one more than is allowed.
        QTest::newRow("long command") << "msra.exe " + QString(248, QLatin1Char('a')) << QString();
        // The slash and 259 letters make a folder of 260 characters, which is refused although the
        // command is fine.
        QTest::newRow("long folder") << "msra.exe" << "/" + QString(259, QLatin1Char('f'));
    }

    void elevatedUserProcessRefusals()
    {
        QFETCH(QString, command);
        QFETCH(QString, folder);
        const UserToken token = UserToken::forUser(QStringLiteral("S-1-5-21-1"), QStringLiteral("alice"));
        O1ProcessUtil::ProcessInformation information;
        LogCapture log;
        QVERIFY(!O1ProcessUtil::startElevatedUserProcess(token, command, folder, information));
        // A refusal is logged once, and the empty journal shows that it comes before anything is
        // started.
        QCOMPARE(log.count(QStringLiteral("process not started")), 1);
        QVERIFY(starts().isEmpty());
    }

    void elevatedUserProcessLimit()
    {
        // " /C" and the command fill the 259 units exactly.
        const UserToken token = UserToken::forUser(QStringLiteral("S-1-5-21-1"), QStringLiteral("alice"));
        O1ProcessUtil::ProcessInformation information;
        // Three characters of " /C", nine of "msra.exe " and 247 more make 259. One letter more is
        // the refused row above. An empty folder is accepted.
        QVERIFY(O1ProcessUtil::startElevatedUserProcess(token, "msra.exe " + QString(247, QLatin1Char('a')),
                                                        QString(), information));
        // The child has to end before cleanup removes the host it belongs to.
        QCOMPARE(vplat::waitForOne(information.process, velmora::test::kChildRunBoundMs), vplat::WaitObject0);
    }

    // Without a valid token there is no user to ask for, so the folder comes back empty and the
    // failure is logged.
    void localAppDataOfAnInvalidToken()
    {
        LogCapture log;
        QVERIFY(O1ShellUtil::getLocalAppDataFolder(UserToken()).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to get User Documents path. Error code: ")));
    }
};

// The moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
VELMORA_TEST(TstSystemHelpers, "systemhelpers")
#include "tst_systemhelpers.moc"
