#include "keyvaultfixture.h"
#include "logcapture.h"
#include "testbounds.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/progstubrule.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <optional>

using velmora::test::kChildRunBoundMs;
using velmora::test::kThreadWorkBoundMs;
using vplat::ErrorFileNotFound;
using vplat::ErrorInvalidData;
using vplat::ErrorIoDevice;
using vplat::systemMessageText;

namespace {

struct KeyVaultFetch {
    bool ok = false;
    long code = 0;
    QString user;
    QString password;
    QString error;
};

KeyVaultFetch fetchThroughVault(const QString &target, const QString &vaultName)
{
    KeyVaultFetch fetch;
    char16_t *user = nullptr;
    char16_t *password = nullptr;
    fetch.ok = O1AgentUtils::readDomainJoinCredFromKeyVaultHelper(target, fetch.code, fetch.error, vaultName, user,
                                                                  password);
    if (user)
        fetch.user = QString::fromUtf16(user);
    if (password)
        fetch.password = QString::fromUtf16(password);
    O1AgentUtils::releaseSecret(user);
    O1AgentUtils::releaseSecret(password);
    return fetch;
}

// Whether a process runs whose command line contains the text.
bool processRunningWith(const QString &text)
{
    const QByteArray wanted = text.toUtf8();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (isPid && commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains(wanted))
            return true;
    }
    return false;
}

// Every journal of the simulated host and every script log, one text.
QString keyVaultJournalsAndLogs()
{
    QString all;
    for (const QString &folder : {vplat::Host::instance().hostRoot() + QStringLiteral("/journal"),
                                  O1Path::instance()->getVLScriptsLogPath()}) {
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            all += QString::fromUtf8(readFile(it.next()));
    }
    return all;
}

}  // namespace

// The domain account fetched through the key-vault script: its result file, the bound on
// its run and what reaches it.
class TstKeyVault : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyVaultHost> m_host;

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<KeyVaultHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
    }

    void cleanup() { m_host.reset(); }

    void resultFile_data()
    {
        QTest::addColumn<QByteArray>("result");   // null: the script writes none
        QTest::addColumn<bool>("stale");           // a success of an earlier run lies there
        QTest::addColumn<QString>("fault");        // what fails once: "script look", "signature read", "result read"
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("code");          // set only for a fetch that did not read
        QTest::addColumn<QString>("error");

        const QByteArray success = R"([{"Result": 1, "DomainUser": "CORP\\admin", "DomainPassword": "pw 1"}])";
        const QString prefix = QStringLiteral("Key Vault Read Credentials failure: ");
        QTest::newRow("array") << success << false << QString() << true << qint64(0) << QString();
        QTest::newRow("bare object")
            << QByteArray(R"({"Result": 1, "DomainUser": "CORP\\admin", "DomainPassword": "pw 1"})") << false
            << QString() << true << qint64(0) << QString();
        QTest::newRow("result as text") << QByteArray(R"([{"Result": "1", "Error": "text one"}])") << false
                                        << QString() << false << qint64(0) << prefix + "text one";
        QTest::newRow("refused") << QByteArray(R"([{"Result": 0, "Error": "vault said no"}])") << false << QString()
                                 << false << qint64(0) << prefix + "vault said no";
        // The read's own reason, naming the file (@result@), is the failure's text.
        const QString noFile = prefix + "@result@ could not be opened: " + systemMessageText(ErrorFileNotFound).trimmed();
        QTest::newRow("not JSON") << QByteArray("Result=1") << false << QString() << false << qint64(0)
                                  << prefix + "@result@ is no JSON: illegal value";
        QTest::newRow("no file") << QByteArray() << false << QString() << false << qint64(0) << noFile;
        QTest::newRow("stale success") << QByteArray() << true << QString() << false << qint64(0) << noFile;
        QTest::newRow("above the bound")
            << QByteArray(int(O1AgentUtils::kMaxKeyVaultResultBytes) + 1, ' ') << false << QString() << false
            << qint64(0) << prefix + "@result@ could not be read: " + systemMessageText(ErrorInvalidData).trimmed();
        QTest::newRow("script not signed") << success << false << QStringLiteral("unsigned") << false << qint64(0)
                                           << prefix;
        // A fetch that did not read tells nothing of the vault: its code says so.
        QTest::newRow("the script's look fails") << success << false << QStringLiteral("script look") << false
                                                 << qint64(ErrorIoDevice) << prefix;
        QTest::newRow("the script's read for its signature fails") << success << false
                                                                   << QStringLiteral("signature read") << false
                                                                   << qint64(ErrorIoDevice) << prefix;
        QTest::newRow("the result does not read")
            << success << false << QStringLiteral("result read") << false << qint64(ErrorIoDevice)
            << prefix + "@result@ could not be read: " + systemMessageText(ErrorIoDevice).trimmed();
    }

    void resultFile()
    {
        QFETCH(QByteArray, result);
        QFETCH(bool, stale);
        QFETCH(QString, fault);
        QFETCH(bool, ok);
        QFETCH(qint64, code);
        QFETCH(QString, error);
        QVERIFY(m_host->installResultScript(result));
        if (stale) {
            QFile file(KeyVaultHost::resultPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"([{"Result": 1, "DomainUser": "old", "DomainPassword": "old"}])");
        }
        if (fault == QLatin1String("unsigned"))
            QVERIFY(m_host->host().trust().sign(KeyVaultHost::scriptPath(), QStringLiteral("Velmora Inc"), true));
        else if (!fault.isEmpty())
            QVERIFY(m_host->host().faults().inject(
                QStringLiteral("files"),
                fault == QLatin1String("script look") ? QStringLiteral("opensForReading") : QStringLiteral("readRegularFile"),
                {{QStringLiteral("path"),
                  fault == QLatin1String("result read") ? KeyVaultHost::resultPath() : KeyVaultHost::scriptPath()}},
                ErrorIoDevice));
        const QString target = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("app"), QStringLiteral("key"));
        QVERIFY(!target.isEmpty());
        const KeyVaultFetch fetch = fetchThroughVault(target, QStringLiteral("vault"));
        QCOMPARE(m_host->host().faults().pending(), 0);
        QCOMPARE(fetch.ok, ok);
        QCOMPARE(qint64(fetch.code), code);
        QCOMPARE(fetch.error, error.replace(QStringLiteral("@result@"), KeyVaultHost::resultPath()));
        if (ok) {
            QCOMPARE(fetch.user, QStringLiteral("CORP\\admin"));
            QCOMPARE(fetch.password, QStringLiteral("pw 1"));
        }
        QVERIFY(!QFile::exists(KeyVaultHost::resultPath()));
    }

    // A fetch asked for from inside a fetch on the same thread (here from a log line the
    // running fetch writes) is refused with a failure instead of waiting for the turn its
    // own thread holds. (Its warning, written inside a log handler, goes to the standard
    // error, out of reach of a capture.)
    void fetchWithinAFetchIsRefused()
    {
        QVERIFY(m_host->installResultScript(
            R"([{"Result": 1, "DomainUser": "CORP\\admin", "DomainPassword": "pw 1"}])"));
        static QString s_target;
        static std::optional<KeyVaultFetch> s_inner;
        static QtMessageHandler s_previous = nullptr;
        s_target = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("app"), QStringLiteral("key"));
        QVERIFY(!s_target.isEmpty());
        s_inner.reset();
        s_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            s_previous(type, context, text);
            if (!s_inner && text == QLatin1String("Reading the KeyVault credential output file")) {
                s_inner.emplace();
                *s_inner = fetchThroughVault(s_target, QStringLiteral("vault"));
            }
        });
        const auto restore = qScopeGuard([] { qInstallMessageHandler(s_previous); });

        const KeyVaultFetch outer = fetchThroughVault(s_target, QStringLiteral("vault"));
        QVERIFY(outer.ok);
        QCOMPARE(outer.user, QStringLiteral("CORP\\admin"));
        QVERIFY(s_inner);
        QVERIFY(!s_inner->ok);
        QCOMPARE(s_inner->error, QStringLiteral("Key Vault Read Credentials failure: a Key Vault fetch is already "
                                                "running on this thread"));
    }

    // The shipped stand-in asks the host's vault; awkward names and keys reach it as one
    // word each and are never read as code.
    void shippedScriptGetsTheAccount()
    {
        QVERIFY(m_host->installShippedScript());
        const QString vault = QStringLiteral("kv; $(touch x) 'o'");
        const QString appId = QStringLiteral("id with blanks");
        const QString appKey = QStringLiteral("-appID");   // looks like a parameter name
        QVERIFY(m_host->host().directory().addKeyVault(vault, appId, appKey, QStringLiteral("CORP\\joiner"),
                                                       QStringLiteral("s3cr3t")));
        const QString target = KeyVaultHost::storeKeyVaultCredential(appId, appKey);
        const KeyVaultFetch fetch = fetchThroughVault(target, vault);
        QVERIFY2(fetch.ok, qPrintable(fetch.error));
        QCOMPARE(fetch.user, QStringLiteral("CORP\\joiner"));
        QCOMPARE(fetch.password, QStringLiteral("s3cr3t"));
        // The key reaches the script on its standard input, never on its command line.
        const QList<QJsonObject> runs = vplat::Host::instance().journal().entries(QStringLiteral("powershell"));
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().value(QStringLiteral("words")).toArray().toVariantList(),
                 (QVariantList{"-kvName", vault, "-appID", appId, "-outputfile", KeyVaultHost::resultPath()}));
        QVERIFY(!QFile::exists(KeyVaultHost::resultPath()));

        // A key the vault does not take: the script's reason comes back.
        const QString wrong = KeyVaultHost::storeKeyVaultCredential(appId, QStringLiteral("other"));
        const KeyVaultFetch refused = fetchThroughVault(wrong, vault);
        QVERIFY(!refused.ok);
        QVERIFY2(refused.error.startsWith(QStringLiteral("Key Vault Read Credentials failure: The application id")),
                 qPrintable(refused.error));
    }

    // No secret of a fetch, nor the query of an upgrade URL a template success gets, is
    // in a log line, a journal of the host or a script's log.
    void noSecretLogged()
    {
        QVERIFY(m_host->installShippedScript());
        const QString appKey = QStringLiteral("kv-app-key-") + QStringLiteral("7731");
        const QString password = QStringLiteral("kv-domain-pw-") + QStringLiteral("7732");
        QVERIFY(m_host->host().directory().addKeyVault(QStringLiteral("vault"), QStringLiteral("app-7730"), appKey,
                                                       QStringLiteral("CORP\\joiner"), password));
        TestModule module;
        QVERIFY(module.checkAndLoadOpenSSLProvider());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7730")}}));
        LogCapture log;
        const QString target = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("app-7730"), appKey);
        const KeyVaultFetch fetch = fetchThroughVault(target, QStringLiteral("vault"));
        QVERIFY2(fetch.ok, qPrintable(fetch.error));
        QCOMPARE(fetch.password, password);
        module.onTemplateRegistrationSucceeded(QStringLiteral("tpl-7731"), false,
                                               QStringLiteral("https://control.example/agent.msi?sig=url-sig-7733"));
        const QString everything = log.allText() + keyVaultJournalsAndLogs();
        QVERIFY(everything.contains(QLatin1String("https://control.example/agent.msi")));
        for (const QString &secret : {appKey, password, QStringLiteral("url-sig-7733")})
            QVERIFY2(!everything.contains(secret), qPrintable(secret));
    }

    // The main thread and a machine action's thread may fetch at the same time: each gets
    // its own account, although the result file has one name.
    void fetchesFromTwoThreads()
    {
        // A run writes the account its application id names at once, then waits for the
        // test's word: the other fetch comes while the file is there.
        const QByteArray text = "out=\nid=\n"
                                "while [ $# -gt 0 ]; do case \"$1\" in -outputfile) out=$2; shift 2 ;; "
                                "-appID) id=$2; shift 2 ;; *) shift ;; esac; done\n"
                                "printf '[{\"Result\": 1, \"DomainUser\": \"CORP\\\\\\\\%s\", "
                                "\"DomainPassword\": \"pw\"}]\\n' \"$id\" > \"$out\"\n"
                                "n=0; while [ ! -e \"$out.go\" ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done\n"
                                "exit 0\n";
        QVERIFY(writeFile(KeyVaultHost::scriptPath(), text));
        QVERIFY(m_host->host().trust().sign(KeyVaultHost::scriptPath(), QStringLiteral("Velmora Inc")));
        const QString first = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("first"), QStringLiteral("k1"));
        const QString second = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("second"), QStringLiteral("k2"));

        LogCapture log;
        KeyVaultFetch firstFetch;
        KeyVaultFetch secondFetch;
        QThread *firstThread = QThread::create([&] { firstFetch = fetchThroughVault(first, QStringLiteral("vault")); });
        QThread *secondThread =
            QThread::create([&] { secondFetch = fetchThroughVault(second, QStringLiteral("vault")); });
        vplat::traceThreadEnd(firstThread);
        vplat::traceThreadEnd(secondThread);
        // On every path, a failed check included, the runs are let go and the fetches end.
        const QString go = KeyVaultHost::resultPath() + QStringLiteral(".go");
        const auto release = qScopeGuard([&] {
            writeFile(go, "go");
            vplat::joinThread(firstThread);
            vplat::joinThread(secondThread);
            delete firstThread;
            delete secondThread;
        });
        firstThread->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(KeyVaultHost::resultPath()), kChildRunBoundMs);
        secondThread->start();
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("O1AgentUtils::readDomainJoinCredFromKeyVaultHelper")), 2,
                                  kThreadWorkBoundMs);
        // Room for a second run that did not wait its turn to take the first one's file.
        QTest::qWait(200);
        QVERIFY(writeFile(go, "go"));
        QVERIFY(vplat::joinThread(firstThread));
        QVERIFY(vplat::joinThread(secondThread));
        QVERIFY2(firstFetch.ok, qPrintable(firstFetch.error));
        QVERIFY2(secondFetch.ok, qPrintable(secondFetch.error));
        QCOMPARE(firstFetch.user, QStringLiteral("CORP\\first"));
        QCOMPARE(secondFetch.user, QStringLiteral("CORP\\second"));
    }

    void hungScriptIsKilledAtTheBound()
    {
        QVERIFY(m_host->installResultScript(QByteArray()));
        vplat::ProgStubRule hang;
        hang.match = QStringLiteral("VLKeyVaultCred");
        hang.delayMs = 100000000;   // scaled: far beyond the fetch's bound
        QVERIFY(m_host->host().programs().rule(QStringLiteral("powershell.exe"), hang));
        const QString target = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("app"), QStringLiteral("key"));
        // The bound itself is what this test waits for: 300 ms.
        vplat::setTimeScale(KeyVaultHost::ModuleTimeScale);
        LogCapture log;
        const KeyVaultFetch fetch = fetchThroughVault(target, QStringLiteral("vault"));
        QVERIFY(!fetch.ok);
        QVERIFY2(fetch.error.contains(QStringLiteral("did not finish within 300 ms")), qPrintable(fetch.error));
        QVERIFY(log.contains(QStringLiteral("waitForFinished failed to get KeyVault credential")));
        // One script was started and none is left running. Its command line names it: on a
        // loaded machine the bound may end it before it has journalled a thing of its own.
        QCOMPARE(vplat::Host::instance().journal().entries(QStringLiteral("processes")).size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!processRunningWith(KeyVaultHost::scriptPath()), kChildRunBoundMs);
    }

    void missingKeyVaultCredentialStartsNothing()
    {
        QVERIFY(m_host->installResultScript(QByteArray()));
        const KeyVaultFetch fetch = fetchThroughVault(QStringLiteral("{00000000-0000-0000-0000-000000000000}"),
                                                      QStringLiteral("vault"));
        QVERIFY(!fetch.ok);
        QCOMPARE(fetch.error, QStringLiteral("Key Vault Read Credentials failure [Error Code: 1168] Element not found.\r\n"));
        QVERIFY(vplat::Host::instance().journal().entries(QStringLiteral("processes")).isEmpty());
    }
};

VELMORA_TEST(TstKeyVault, "keyvault")
#include "tst_keyvault.moc"
