/*
 * Deletes the host root while the process is still using it, then performs one operation and
 * checks that the folder has not come back. The host and its watcher are set up by init() before
 * the removal, so they hold state from a root that existed. Each data row names one operation, and
 * all rows end in the same check on the root.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/credentialstore.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/hostwatcher.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace vplat;

// A host root removed under a running process stays gone: what the process writes or
// watches afterwards fails, rather than bringing back a root that holds only that.
class TstVanishedRoot : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        // Watching since before the removal, as in a running agent.
        Host::instance().watcher();
    }

    void cleanup() { m_dir.reset(); }

    void staysGone_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("journal entry") << "journal";
        QTest::newRow("state file") << "state";
        QTest::newRow("credential, under the state lock") << "credential";
        QTest::newRow("watch of a folder") << "watch";
        QTest::newRow("program stand-in started late") << "stand-in";
    }
    void staysGone()
    {
        QFETCH(QString, operation);
        const QString root = m_host.root();
        QVERIFY(QDir(root).removeRecursively());

        if (operation == QLatin1String("journal")) {
            // Registered before the call that logs it. Qt Test also fails the row if the message
            // never arrives, so this checks that the refusal is reported.
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("platform: no host root at %1 to write "
                                                                         "processes journal").arg(root)));
            QVERIFY(!Host::instance().journal().append(QStringLiteral("processes"), {{"program", "cmd.exe"}}));
        } else if (operation == QLatin1String("state")) {
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("platform: no host root at %1 to write machine.json").arg(root)));
            QVERIFY(!StateFiles(root).merge(QStringLiteral("machine.json"), {{"bootTimeMs", 1}}));
        } else if (operation == QLatin1String("credential")) {
            // Only the beginning of the message is matched, so the rest of its text is left open.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^platform: cannot create the lock folder")));
            Credential credential;
            credential.targetName = QStringLiteral("Velmora/vanished");
            credential.blob = QByteArrayLiteral("secret");
            QVERIFY(!Host::instance().credentials().write(credential));
        } else if (operation == QLatin1String("stand-in")) {
            QProcess stub;
            stub.start(executableFolder() + QStringLiteral("/velmora-progstub"), {QStringLiteral("cmd.exe")});
            QVERIFY(stub.waitForFinished(60000));
            // Checked before the exit code, which has a meaning only after a normal exit.
            QCOMPARE(stub.exitStatus(), QProcess::NormalExit);
            QCOMPARE(stub.exitCode(), 1);
        } else {
            HostWatcher &watcher = Host::instance().watcher();
            // Listening needs a folder to watch, which must not be created here. The listener is
            // removed at once, and the row's only check is the one on the root.
            watcher.remove(watcher.listen(QStringLiteral("inbox/power.jsonl"), [](const QString &) {}));
        }
        // If the root did come back, the failure message lists its entries, hidden ones included,
        // which points to what recreated it.
        QVERIFY2(!QFileInfo::exists(root), qPrintable(QDir(root).entryList(QDir::AllEntries | QDir::Hidden).join(' ')));
    }
};

VELMORA_TEST(TstVanishedRoot, "vanishedroot")
#include "tst_vanishedroot.moc"
