/*
 * Feeds lists of start parameters to AgentService::readStartParameters and checks four results:
 * the returned command, the options it fills, the map buildInitParams makes from those options,
 * and the text logged on the way. Qt Test runs grammar once for each row of grammar_data, and
 * passwordUnescaping once for each row of its own table. A row lists only how its map differs from
 * plainStart, so grammar lays those differences over that baseline before comparing. Log text
 * reaches the checks through s_messages, which a temporary message handler fills and which must be
 * cleared before each row.
 */
#include "agentservice/agentservice.h"
#include "testregistry.h"

#include <QMutex>
#include <QTest>

// The start command of the service (its start parameters, service name first) read into
// the application object's options, and the 19-key map the module receives from them.
class TstStartParameters : public QObject {
    Q_OBJECT

    static QMutex s_lock;
    // Shared with the message handler, which Qt takes as a plain function pointer, so it has no
    // object to write to and the list has to be static.
    static QStringList s_messages;

    // Stands in for Qt's message handler while a row is being read. It keeps the bare message text
    // without type or context, so expected texts carry no prefix.
    static void capture(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        // Qt may call a message handler from whichever thread logs, so appending to the list needs
        // the lock.
        QMutexLocker locker(&s_lock);
        s_messages << message;
    }

    // A start through "--start": service name, program path, then the command line.
    static QStringList started(const QStringList &commandLine)
    {
        // Puts the first element of commandLine at index 2. Rows that depend on the number of
        // parameters must count these two entries as well.
        return QStringList{QStringLiteral("Velmora Agent"), QStringLiteral("/opt/velmora/velmora-agent")}
               + commandLine;
    }

    // Baseline for the comparisons: the map built from default-constructed options, before a
    // parameter has been read.
    static QMap<QString, QString> plainStart()
    {
        return AgentService::buildInitParams(AgentService::StartOptions());
    }

    using Values = QMap<QString, QString>;

private Q_SLOTS:
    void plainStartHasEveryKey()
    {
        const QMap<QString, QString> params = plainStart();
        const QStringList keys{"authUser",           "AuthPwd",         "TemplateRegKey",
                               "AuthToken",          "OverrideMultiuser", "SecuredCredentials",
                               "TestCredentials",    "UpdateAppList",   "DirectVMReg",
                               "RegisterTemplate",   "UnregisterAgent", "ScriptsPath",
                               "SecuredKeyVaultCredentials", "TestKeyVaultCredentials", "ControlAutoTemplate",
                               "VMPoolMigration",    "SaveAuthToken",   "SkipConfig",
                               "AuthType"};
        // Together with the loop below this fixes the exact key set: 19 entries, and each of the
        // 19 different names present, leaves no room for an extra key.
        QCOMPARE(params.size(), 19);
        for (const QString &key : keys)
            QVERIFY2(params.contains(key), qPrintable(key));
        // Flags are the strings "0" and "1", not booleans. A missing key would also read as an
        // empty string, so the presence check above has to come before the empty AuthToken check.
        QCOMPARE(params.value(QStringLiteral("DirectVMReg")), QStringLiteral("0"));
        QCOMPARE(params.value(QStringLiteral("AuthToken")), QString());
    }

    // Each row streams its values in the order of the columns added here, and their types must
    // match. That is why empty cells are written as QString(), QStringList() or Values().
    void grammar_data()
    {
        QTest::addColumn<QStringList>("parameters");
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("crashTest");
        // Keys of the module's map that differ from a plain start, plus "domainAdmin",
        // "domainPassword", "credentialTestValue", "keyVaultAppId", "keyVaultAppKey" and
        // "keyVaultTestValue" for the values the module reads from the application object.
        QTest::addColumn<Values>("expected");
        // Compared as a substring of each captured message; an empty value turns the check off for
        // that row.
        QTest::addColumn<QString>("secret");        // never in a log line
        // Compared with whole messages, so doubled blanks, trailing blanks and the quote marks
        // around strings all count.
        QTest::addColumn<QStringList>("logged");    // texts that must be logged

        const QString token = QStringLiteral("tok-7f3a9c");
        QTest::newRow("boot start") << QStringList{"Velmora Agent"} << true << false << Values() << QString()
                                    << QStringList{"Service started with number of arguments ( 1 )"};
        QTest::newRow("--start alone") << started({"--start"}) << true << false << Values() << QString()
                                       << QStringList();
        // The leading blank keeps " --start" from counting as the verb. The --unregister after it
        // is then ignored, yet the service still starts.
        QTest::newRow("verb must be exactly --start")
            << started({" --start", "--unregister"}) << true << false << Values() << QString() << QStringList();
        // "--VMregister" is not taken as --vmregister, so the token is not stored, and it must
        // stay out of the log even though the command is unknown.
        QTest::newRow("letter case differs") << started({"--start", "--VMregister", "--authToken", token}) << true
                                             << false << Values() << token << QStringList();
        QTest::newRow("unregister") << started({"--start", "--unregister"}) << true << false
                                    << Values{{"UnregisterAgent", "1"}} << QString()
                                    << QStringList{"Service started with  \"--start*--unregister\""};
        // Contrast with --vmregister below, which is accepted with blanks around it; --unregister
        // has to match exactly.
        QTest::newRow("unregister with a blank is unknown")
            << started({"--start", " --unregister"}) << true << false << Values() << QString() << QStringList();
        QTest::newRow("scripts path with any command")
            << started({"--start", "--unregister", "--scriptsPath", "C:/scripts"}) << true << false
            << Values{{"UnregisterAgent", "1"}, {"ScriptsPath", "C:/scripts"}} << QString() << QStringList();
        // No value follows --scriptsPath, so ScriptsPath keeps its default while --updateApps
        // still takes effect.
        QTest::newRow("scripts path at the end") << started({"--start", "--updateApps", "--scriptsPath"}) << true
                                                 << false << Values{{"UpdateAppList", "1"}} << QString()
                                                 << QStringList();
        QTest::newRow("crash test") << started({"--start", "--crash-test"}) << true << true << Values() << QString()
                                    << QStringList{"Got crash test request, will crash in a minute, hold on tight!"};
        QTest::newRow("save auth token") << started({"--start", "--saveAuthToken", token}) << true << false
                                         << Values{{"SaveAuthToken", "1"}, {"AuthToken", token}} << token
                                         << QStringList();

        // The 6 in the log text equals the length of the whole list: service name, program path,
        // --start, --vmregister, --authToken and the token.
        QTest::newRow("vmregister with token")
            << started({"--start", "--vmregister", "--authToken", token}) << true << false
            << Values{{"DirectVMReg", "1"}, {"AuthToken", token}} << token << QStringList{"VM register   6"};
        QTest::newRow("vmregister with a blank is trimmed")
            << started({"--start", " --vmregister ", " --authToken", token}) << true << false
            << Values{{"DirectVMReg", "1"}, {"AuthToken", token}} << token << QStringList();
        // A blank token stops the start but stays in the options unchanged, so the map still shows
        // the three blanks. DirectVMReg remains "0".
        QTest::newRow("vmregister blank token stops")
            << started({"--start", "--vmregister", "--authToken", "   "}) << false << false
            << Values{{"AuthToken", "   "}} << QString()
            << QStringList{"Received empty auth token, registration will not proceed"};
        QTest::newRow("vmregister empty token stops") << started({"--start", "--vmregister", "--authToken", ""})
                                                      << false << false << Values() << QString() << QStringList();
        // Two leading entries, --start, --vmregister, --authToken, the token and the override flag
        // make 7 parameters.
        QTest::newRow("vmregister override at count 7")
            << started({"--start", "--vmregister", "--authToken", token, "--overrideMultiuser"}) << true << false
            << Values{{"DirectVMReg", "1"}, {"AuthToken", token}, {"OverrideMultiuser", "1"}} << token
            << QStringList{"VM (with no template) registration got MultiUser Override flag"};
        // Two more parameters raise the count from 7 to 9. The override flag then has no effect,
        // while the scripts path is still picked up.
        QTest::newRow("vmregister override lost at count 9, path kept")
            << started({"--start", "--vmregister", "--authToken", token, "--overrideMultiuser", "--scriptsPath", "/s"})
            << true << false << Values{{"DirectVMReg", "1"}, {"AuthToken", token}, {"ScriptsPath", "/s"}} << token
            << QStringList();
        // The password goes in as ""p^^w"" and is stored as p^w. The secret "p^" occurs in both
        // forms, so the log check catches the raw text as well as the unescaped one.
        QTest::newRow("vmregister migration, skip config, domain account")
            << started({"--start", "--vmregister", "--authToken", token, "--poolMigration", "--skipConfig",
                        "--domainAdmin", "CORP\\joiner", "--domainPWD", "\"\"p^^w\"\""})
            << true << false
            << Values{{"DirectVMReg", "1"},
                      {"AuthToken", token},
                      {"VMPoolMigration", "1"},
                      {"SkipConfig", "1"},
                      {"domainAdmin", "CORP\\joiner"},
                      {"domainPassword", "p^w"}}
            << QStringLiteral("p^") << QStringList{"Agent registration for pool migration"};
        // The template key takes the place of the token here. The log shows a mask of six marks
        // although the key has 11 characters, so its length is not revealed either.
        QTest::newRow("vmregister with template key")
            << started({"--start", "--vmregister", "--templateRegKey", "tplkey-0451", "--overrideMultiuser"}) << true
            << false << Values{{"DirectVMReg", "1"}, {"TemplateRegKey", "tplkey-0451"}, {"OverrideMultiuser", "1"}}
            << QStringLiteral("tplkey-0451")
            << QStringList{"VM (with template) will be registered, required  parameters are present  \"######\""};
        // With neither a token nor a template key the service starts plainly and nothing is
        // recorded. The incomplete --secureCred, --secureKeyVaultCred and --autoTemplate rows
        // below differ: they refuse the start.
        QTest::newRow("vmregister without either form")
            << started({"--start", "--vmregister", "--authUser", "x"}) << true << false << Values() << QString()
            << QStringList();

        // The logged command line ends at --authPWD, so the password after it is left out. The
        // list has 8 parameters.
        QTest::newRow("template") << started({"--start", "--template", "--authUser", "alice", "--authPWD", "S3cr3t!"})
                                  << true << false
                                  << Values{{"RegisterTemplate", "1"}, {"authUser", "alice"}, {"AuthPwd", "S3cr3t!"}}
                                  << QStringLiteral("S3cr3t!")
                                  << QStringList{"Service started with  \"--start*--template*--authUser*alice*--authPWD\"",
                                                 "Template registartion happening without installer"};
        // The 8 parameters of the plain template form plus the override flag make 9.
        QTest::newRow("template override at count 9")
            << started({"--start", "--template", "--authUser", "alice", "--authPWD", "S3cr3t!", "--overrideMultiuser"})
            << true << false
            << Values{{"RegisterTemplate", "1"}, {"authUser", "alice"}, {"AuthPwd", "S3cr3t!"},
                      {"OverrideMultiuser", "1"}}
            << QStringLiteral("S3cr3t!") << QStringList();
        // The extra "x" makes 10 parameters; the override flag is then dropped, but user and
        // password are still taken.
        QTest::newRow("template override at count 10 ignored")
            << started({"--start", "--template", "--authUser", "alice", "--authPWD", "S3cr3t!", "--overrideMultiuser",
                        "x"})
            << true << false << Values{{"RegisterTemplate", "1"}, {"authUser", "alice"}, {"AuthPwd", "S3cr3t!"}}
            << QStringLiteral("S3cr3t!") << QStringList();
        QTest::newRow("template incomplete starts plainly")
            << started({"--start", "--template", "--authUser", "alice", "--authPWD"}) << true << false << Values()
            << QString() << QStringList();

        QTest::newRow("secureCred store, doubled quotes")
            << started({"--start", "--secureCred", "--domainAdmin", "CORP\\adm", "--domainPWD", "\"\"abc\"\""}) << true
            << false << Values{{"SecuredCredentials", "1"}, {"domainAdmin", "CORP\\adm"}, {"domainPassword", "abc"}}
            << QStringLiteral("abc") << QStringList{"Agent set secured credentials required  parameters are present "};
        // The surrounding quotes are removed and the whole run *#*#*# becomes one blank, giving
        // OU=Velmora Desktops,DC=corp.
        QTest::newRow("secureCred test, blanks written as *#*#*#")
            << started({"--start", "--secureCred", "--testConnect", "\"OU=Velmora*#*#*#Desktops,DC=corp\""}) << true
            << false
            << Values{{"SecuredCredentials", "1"},
                      {"TestCredentials", "1"},
                      {"credentialTestValue", "OU=Velmora Desktops,DC=corp"}}
            << QString() << QStringList{"Domain OU to test:  \"OU=Velmora Desktops,DC=corp\""};
        // The account name is present but its password is missing. The row expects domainAdmin to
        // stay empty, so a half-given pair must not be stored.
        QTest::newRow("secureCred incomplete stops")
            << started({"--start", "--secureCred", "--domainAdmin", "CORP\\adm"}) << false << false << Values()
            << QString() << QStringList{"Did not get required parameter for secured credentials"};

        QTest::newRow("key vault store")
            << started({"--start", "--secureKeyVaultCred", "--keyVaultAppID", "app-1", "--keyVaultAppKey", "kv-9b2e"})
            << true << false
            << Values{{"SecuredKeyVaultCredentials", "1"}, {"keyVaultAppId", "app-1"}, {"keyVaultAppKey", "kv-9b2e"}}
            << QStringLiteral("kv-9b2e") << QStringList();
        // Two values follow the flag: the first, with its quotes removed, goes to
        // credentialTestValue and the second to keyVaultTestValue. Neither appears in the logged
        // command line.
        QTest::newRow("key vault test")
            << started({"--start", "--secureKeyVaultCred", "--testKeyVaultCred", "\"vault-a\"", "entry-b"}) << true
            << false
            << Values{{"SecuredKeyVaultCredentials", "1"},
                      {"TestKeyVaultCredentials", "1"},
                      {"credentialTestValue", "vault-a"},
                      {"keyVaultTestValue", "entry-b"}}
            << QString() << QStringList{"Service started with  \"--start*--secureKeyVaultCred*--testKeyVaultCred\""};
        QTest::newRow("key vault incomplete stops")
            << started({"--start", "--secureKeyVaultCred", "--testKeyVaultCred", "vault-a"}) << false << false
            << Values() << QString()
            << QStringList{"Did not get required parameter for secured Key Vault credentials"};

        // Sets RegisterTemplate just as --template does, but with a token instead of user and
        // password. The auth type is trimmed from "  aad  " to "aad", and p^^1 is stored as p^1.
        QTest::newRow("autoTemplate with every flag")
            << started({"--start", "--autoTemplate", "--authToken", token, "--authType", "  aad  ", "--updateApps",
                        "--controlAutoTemplate", "--overrideMultiuser", "--domainAdmin", "CORP\\a", "--domainPWD",
                        "p^^1"})
            << true << false
            << Values{{"RegisterTemplate", "1"},
                      {"AuthToken", token},
                      {"AuthType", "aad"},
                      {"UpdateAppList", "1"},
                      {"ControlAutoTemplate", "1"},
                      {"OverrideMultiuser", "1"},
                      {"domainAdmin", "CORP\\a"},
                      {"domainPassword", "p^1"}}
            << token << QStringList{"Template auth type set to :  \"aad\""};
        QTest::newRow("autoTemplate authType last sets nothing")
            << started({"--start", "--autoTemplate", "--authToken", token, "--authType"}) << true << false
            << Values{{"RegisterTemplate", "1"}, {"AuthToken", token}} << token << QStringList();
        // As with --vmregister, the blank token stays in the options although the start is
        // refused, and here RegisterTemplate remains unset.
        QTest::newRow("autoTemplate empty token stops")
            << started({"--start", "--autoTemplate", "--authToken", " "}) << false << false
            << Values{{"AuthToken", " "}} << QString() << QStringList();
        // The refusal comes with untouched options: even --updateApps leaves UpdateAppList at its
        // default.
        QTest::newRow("autoTemplate without token stops")
            << started({"--start", "--autoTemplate", "--updateApps"}) << false << false << Values() << QString()
            << QStringList{"Did not get required parameter for autotemplate registartion/test credentials"};
    }

    void grammar()
    {
        QFETCH(QStringList, parameters);
        QFETCH(bool, start);
        QFETCH(bool, crashTest);
        // The alias matters here: QFETCH is a macro, and the comma inside QMap<QString, QString>
        // would split its arguments.
        QFETCH(Values, expected);
        QFETCH(QString, secret);
        QFETCH(QStringList, logged);

        AgentService::StartOptions options;
        // The list outlives a row, so without this a message from an earlier row could satisfy or
        // fail the log checks of this one.
        s_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(&TstStartParameters::capture);
        const AgentService::StartCommand command = AgentService::readStartParameters(parameters, options);
        // Restored before the first check, because a failing QCOMPARE returns from the function at
        // once and would leave the capturing handler installed.
        qInstallMessageHandler(previous);

        QCOMPARE(command.start, start);
        QCOMPARE(command.crashTest, crashTest);

        QMap<QString, QString> wanted = plainStart();
        // These names belong to fields of the options, not to the module's map. They start empty,
        // so a field that a row doesn't mention is checked to have stayed empty.
        QMap<QString, QString> extras{{"domainAdmin", {}},         {"domainPassword", {}}, {"credentialTestValue", {}},
                                      {"keyVaultAppId", {}},       {"keyVaultAppKey", {}}, {"keyVaultTestValue", {}}};
        // Example: DirectVMReg replaces the "0" in wanted with "1", while domainAdmin goes to
        // extras. A misspelt key would land in wanted as a 20th entry and make the comparison
        // fail.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (extras.contains(it.key()))
                extras.insert(it.key(), it.value());
            else
                wanted.insert(it.key(), it.value());
        }
        // Runs after the handler was restored, so only text logged by readStartParameters is
        // examined below.
        QCOMPARE(AgentService::buildInitParams(options), wanted);
        QCOMPARE(options.domainAdmin, extras.value("domainAdmin"));
        QCOMPARE(options.domainPassword, extras.value("domainPassword"));
        QCOMPARE(options.credentialTestValue, extras.value("credentialTestValue"));
        QCOMPARE(options.keyVaultAppId, extras.value("keyVaultAppId"));
        QCOMPARE(options.keyVaultAppKey, extras.value("keyVaultAppKey"));
        QCOMPARE(options.keyVaultTestValue, extras.value("keyVaultTestValue"));

        for (const QString &text : logged)
            QVERIFY2(s_messages.contains(text), qPrintable(text + QStringLiteral(" not in:\n") + s_messages.join('\n')));
        // QString::contains is true for an empty string, so without this test each row without a
        // secret would fail on its first message.
        if (!secret.isEmpty()) {
            for (const QString &message : qAsConst(s_messages))
                QVERIFY2(!message.contains(secret), qPrintable(message));
        }
    }

    void passwordUnescaping_data()
    {
        // String literals can be streamed into these QString columns directly, since Qt Test
        // stores a const char * as a QString.
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("stored");
        // Removing just one quote from each end would leave "abc" still quoted; the row requires
        // both pairs to go.
        QTest::newRow("doubled quotes around") << "\"\"abc\"\"" << "abc";
        QTest::newRow("quoted") << "\"a b\"" << "a b";
        QTest::newRow("doubled caret") << "p^^ss" << "p^ss";
        // A doubled quote inside the text is reduced to a single one rather than removed: a""b
        // becomes a"b.
        QTest::newRow("quote inside kept") << "a\"\"b" << "a\"b";
        // The leading quote is dropped even when no closing quote matches it.
        QTest::newRow("only a leading quote") << "\"abc" << "abc";
        QTest::newRow("plain") << "abc" << "abc";
    }

    void passwordUnescaping()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        QCOMPARE(AgentService::unescapePassword(given), stored);
    }
};

// Static members that are only declared in the class need one definition outside it.
QMutex TstStartParameters::s_lock;
QStringList TstStartParameters::s_messages;

// The class uses Q_OBJECT inside a .cpp file, so the generated .moc has to be included after the
// class definition.
VELMORA_TEST(TstStartParameters, "startparameters")
#include "tst_startparameters.moc"
