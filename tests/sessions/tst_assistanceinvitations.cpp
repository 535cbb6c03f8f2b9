#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

const QString kFeatureKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Remote Assistance");
const QString kPolicyKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services");
const QString kId = QStringLiteral("6f1c2a80-51d3-4c5e-9a57-0e2b8f4d1c33");
const QString kPassword = QStringLiteral("Xy7!pass");

// How Remote Assistance's stand-in behaves for one case.
enum class Program {
    Builtin,    // saves the invitation at once and stays open
    ExitsEarly, // ends without saving
    Never,      // stays open, never saves
    Late,       // saves after a while, later than the first look
    Empty,      // saves an empty file
    TwoSteps,   // makes the file, and writes the invitation into it a while later
    Link,       // puts a link to another file where the invitation belongs
    SavesAndEnds,   // saves after a while, later than the first look, and ends at once
};

}  // namespace

// Remote-assistance invitations: each outcome of the request, the checks of its id and
// password, and the invitation file read only as the file the program saved.
class TstAssistanceInvitations : public QObject {
    Q_OBJECT

    std::unique_ptr<TrackerHarness> m_harness;
    TrackerHarness &h() { return *m_harness; }
    vplat::sim::SimHost &host() { return h().host().host(); }

    QString folder() const { return m_harness->host().host().root() + QStringLiteral("/Users/alice/AppData/Local/VelmoraAgent"); }
    QString invitationPath() const { return folder() + QLatin1Char('/') + kId + QStringLiteral(".msrcincident"); }

    bool allowAssistance(int feature, int policy)
    {
        bool ok = true;
        if (feature >= 0)
            ok = host().registry().setValue(kFeatureKey, QStringLiteral("fAllowToGetHelp"),
                                            vplat::RegValue{vplat::RegDword, feature});
        if (policy >= 0)
            ok = ok && host().registry().setValue(kPolicyKey, QStringLiteral("fAllowToGetHelp"),
                                                  vplat::RegValue{vplat::RegDword, policy});
        return ok;
    }

    bool useProgram(Program program)
    {
        if (!h().host().mapProgramsToStub())
            return false;
        QString script;
        switch (program) {
        case Program::Builtin:
            return true;
        case Program::ExitsEarly:
            return host().programs().rule(QStringLiteral("msra.exe"), vplat::ProgStubRule{QString(), {}, {}, 1, 0, {}});
        case Program::Never:
            return host().programs().rule(QStringLiteral("msra.exe"),
                                          vplat::ProgStubRule{QString(), {}, {}, 0, 300000, {}});
        case Program::Late:
            script = QStringLiteral("sleep 1.5; printf 'late invitation' > \"$2.msrcincident\"; exec sleep 30\n");
            break;
        case Program::Empty:
            script = QStringLiteral(": > \"$2.msrcincident\"; exec sleep 30\n");
            break;
        case Program::TwoSteps:
            script = QStringLiteral(": > \"$2.msrcincident\"; sleep 1.5; printf 'late invitation' > "
                                    "\"$2.msrcincident\"; exec sleep 30\n");
            break;
        case Program::SavesAndEnds:
            script = QStringLiteral("sleep 0.3; printf 'saved as it ended' > \"$2.msrcincident\"\n");
            break;
        case Program::Link:
            script = QStringLiteral("ln -s '%1' \"$2.msrcincident\"; exec sleep 30\n").arg(secretPath());
            break;
        }
        return useScript(script);
    }

    // The stand-in runs the shell script in the invitation's folder, with the request's
    // arguments.
    bool useScript(const QString &script)
    {
        const QString path = host().root() + QStringLiteral("/bin/msra.sh");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
            return false;
        file.close();
        return host().programs().map(QStringLiteral("msra.exe"), QStringLiteral("/bin/sh"), {path});
    }

    QString secretPath() const { return m_harness->host().root() + QStringLiteral("/secret.txt"); }

    QList<QJsonObject> starts() { return host().journal().entries(QStringLiteral("processes")); }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<TrackerHarness>();
        QVERIFY(m_harness->isValid());
        // Ten seconds a look become one: long enough for the late stand-in, short enough
        // for five looks.
        vplat::HostConfig config = vplat::Host::instance().config();
        config.timeScale = 0.1;
        vplat::Host::install(config);
        QVERIFY(h().logOnTwoUsers());
        QFile secret(secretPath());
        QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("the agent's secret") > 0);
    }
    void cleanup()
    {
        // The stand-ins that stay open end with the test.
        for (const QJsonObject &start : starts()) {
            if (start.contains(QStringLiteral("childPid")))
                ::kill(pid_t(start.value(QStringLiteral("childPid")).toInteger()), SIGKILL);
        }
        h().module().workers().requestStop();
        QVERIFY(h().module().workers().join());
        m_harness.reset();
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("feature");
        QTest::addColumn<int>("policy");
        QTest::addColumn<int>("session");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("program");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("invitation");
        QTest::addColumn<bool>("started");
        const int builtin = int(Program::Builtin);
        QTest::newRow("invitation") << 1 << -1 << 2 << kId << kPassword << builtin << 0
                                    << "<UPLOADDATA USERNAME=\"alice\"" << true;
        QTest::newRow("saved after a wait") << 1 << 1 << 2 << kId << kPassword << int(Program::Late) << 0
                                            << "late invitation" << true;
        QTest::newRow("feature not installed") << -1 << -1 << 2 << kId << kPassword << builtin << 1 << "" << false;
        QTest::newRow("not allowed on the computer") << 0 << -1 << 2 << kId << kPassword << builtin << 2 << "" << false;
        QTest::newRow("disabled by policy") << 1 << 0 << 2 << kId << kPassword << builtin << 3 << "" << false;
        QTest::newRow("no user") << 1 << -1 << 1 << kId << kPassword << builtin << 4 << "" << false;
        QTest::newRow("id not a UUID") << 1 << -1 << 2 << "a b" << kPassword << builtin << 5 << "" << false;
        QTest::newRow("id with a path") << 1 << -1 << 2 << "../../x" << kPassword << builtin << 5 << "" << false;
        QTest::newRow("quoted password") << 1 << -1 << 2 << kId << "pa\"ss" << builtin << 5 << "" << false;
        QTest::newRow("password with a blank") << 1 << -1 << 2 << kId << "pa ss" << builtin << 5 << "" << false;
        QTest::newRow("65 characters") << 1 << -1 << 2 << kId << QString(65, QLatin1Char('p')) << builtin << 5 << ""
                                       << false;
        QTest::newRow("empty password") << 1 << -1 << 2 << kId << "" << builtin << 5 << "" << false;
        QTest::newRow("program ends early") << 1 << -1 << 2 << kId << kPassword << int(Program::ExitsEarly) << 6 << ""
                                            << true;
        // The program's end is no proof that it saved nothing: the invitation is read, and
        // gone from her folder.
        QTest::newRow("saved as it ends") << 1 << -1 << 2 << kId << kPassword << int(Program::SavesAndEnds) << 0
                                          << "saved as it ended" << true;
        QTest::newRow("never saved") << 1 << -1 << 2 << kId << kPassword << int(Program::Never) << 6 << "" << true;
        // The file the program has made and not yet written is no empty invitation.
        QTest::newRow("made, then written") << 1 << -1 << 2 << kId << kPassword << int(Program::TwoSteps) << 0
                                            << "late invitation" << true;
        QTest::newRow("empty invitation") << 1 << -1 << 2 << kId << kPassword << int(Program::Empty) << 7 << ""
                                          << true;
        // A link in the user's folder must not hand the server another file.
        QTest::newRow("link instead of the file") << 1 << -1 << 2 << kId << kPassword << int(Program::Link) << 6
                                                  << "" << true;
    }
    void outcomes()
    {
        QFETCH(int, feature);
        QFETCH(int, policy);
        QFETCH(int, session);
        QFETCH(QString, id);
        QFETCH(QString, password);
        QFETCH(int, program);
        QFETCH(int, code);
        QFETCH(QString, invitation);
        QFETCH(bool, started);
        QVERIFY(allowAssistance(feature, policy));
        QVERIFY(useProgram(Program(program)));
        QSignalSpy answer(&h().module(), &VMAgentModule::sendStartSessionAssistanceResponse);
        LogCapture log;
        h().module().onHandleStartSessionAssistance(id, session, password);
        QTRY_COMPARE_WITH_TIMEOUT(answer.size(), 1, 60000);
        const QVariantList result = answer.first();
        QCOMPARE(result.at(0).toString(), id);
        QCOMPARE(result.at(1).toInt(), code);
        QCOMPARE(result.at(2).toString().isEmpty(), code == 0);
        QCOMPARE(result.at(3).toString().isEmpty(), invitation.isEmpty());
        QVERIFY2(result.at(3).toString().contains(invitation), qPrintable(result.at(3).toString()));
        QCOMPARE(starts().size(), started ? 1 : 0);
        if (started) {
            const QJsonObject start = starts().first();
            QCOMPARE(start.value(QStringLiteral("program")).toString(), QStringLiteral("C:\\Windows\\System32\\msra.exe"));
            QCOMPARE(start.value(QStringLiteral("folder")).toString(), folder());
            QCOMPARE(start.value(QStringLiteral("user")).toString(), QStringLiteral("CORP\\alice"));
            QVERIFY(!QFileInfo::exists(invitationPath()) && !QFileInfo(invitationPath()).isSymLink());
        }
        if (Program(program) == Program::Late)
            QVERIFY(log.contains(QStringLiteral("ReTry:  0")));
        if (Program(program) == Program::Never)
            QVERIFY(log.contains(QStringLiteral("ReTry:  4")));
        QCOMPARE(log.contains(QStringLiteral("This is premature closing of msra/or cmd.exe, user closed messagebox")),
                 Program(program) == Program::ExitsEarly);
        QFile secret(secretPath());
        QVERIFY(secret.open(QIODevice::ReadOnly) && secret.readAll() == "the agent's secret");
        if (!password.isEmpty())
            QVERIFY(!log.allText().contains(password));
    }

    // What the user puts in her agent folder leads the agent nowhere else: nothing outside
    // her folder is read or deleted, and the answer is the one for an invitation that
    // cannot be opened.
    void linksInTheUserFolder_data()
    {
        QTest::addColumn<QString>("before");   // laid out before the request
        QTest::addColumn<QString>("script");   // the stand-in's; empty: it ends without saving
        QTest::newRow("a link as its folder") << "folder link" << "";
        QTest::newRow("its folder swapped for a link")
            << "" << "d=$(pwd); mv \"$d\" \"$d.old\" && ln -s '@outside@' \"$d\"; exec sleep 30\n";
        QTest::newRow("a hard link as the file") << "" << "ln '@secret@' \"$2.msrcincident\"; exec sleep 30\n";
        QTest::newRow("a leftover link at the name") << "leftover link" << "";
    }
    void linksInTheUserFolder()
    {
        QFETCH(QString, before);
        QFETCH(QString, script);
        // Another folder holding an invitation of the request's name.
        const QString outside = h().host().root() + QStringLiteral("/outside");
        const QString outsideFile = outside + QLatin1Char('/') + kId + QStringLiteral(".msrcincident");
        QVERIFY(QDir().mkpath(outside));
        QFile planted(outsideFile);
        QVERIFY(planted.open(QIODevice::WriteOnly) && planted.write("not alice's invitation") > 0);
        planted.close();
        QVERIFY(QDir().mkpath(QFileInfo(folder()).path()));
        if (before == QLatin1String("folder link"))
            QVERIFY(QFile::link(outside, folder()));
        if (before == QLatin1String("leftover link"))
            QVERIFY(QDir().mkpath(folder()) && QFile::link(secretPath(), invitationPath()));
        QVERIFY(allowAssistance(1, -1));
        QVERIFY(script.isEmpty() ? useProgram(Program::ExitsEarly) : useScript(QString(script)
                                                                       .replace(QStringLiteral("@outside@"), outside)
                                                                       .replace(QStringLiteral("@secret@"), secretPath())));
        QSignalSpy answer(&h().module(), &VMAgentModule::sendStartSessionAssistanceResponse);

        h().module().onHandleStartSessionAssistance(kId, 2, kPassword);

        QTRY_COMPARE_WITH_TIMEOUT(answer.size(), 1, 60000);
        QCOMPARE(answer.first().at(1).toInt(), 6);
        QCOMPARE(answer.first().at(3).toString(), QString());
        QFile secret(secretPath());
        QVERIFY(secret.open(QIODevice::ReadOnly) && secret.readAll() == "the agent's secret");
        QVERIFY(planted.open(QIODevice::ReadOnly) && planted.readAll() == "not alice's invitation");
        // What lay at the name in her own folder is gone, a link included.
        if (!QFileInfo(folder()).isSymLink())
            QVERIFY(!QFileInfo::exists(invitationPath()) && !QFileInfo(invitationPath()).isSymLink());
    }

    // An invitation left from an earlier request of the same id is gone before the
    // program runs, so it is never sent.
    void leftoverInvitation()
    {
        QVERIFY(allowAssistance(1, -1));
        QVERIFY(useProgram(Program::ExitsEarly));
        QVERIFY(QDir().mkpath(folder()));
        QFile leftover(invitationPath());
        QVERIFY(leftover.open(QIODevice::WriteOnly) && leftover.write("old invitation") > 0);
        leftover.close();
        QSignalSpy answer(&h().module(), &VMAgentModule::sendStartSessionAssistanceResponse);
        h().module().onHandleStartSessionAssistance(kId, 2, kPassword);
        QTRY_COMPARE_WITH_TIMEOUT(answer.size(), 1, 60000);
        QCOMPARE(answer.first().at(1).toInt(), 6);
        QCOMPARE(answer.first().at(3).toString(), QString());
        QVERIFY(!QFileInfo::exists(invitationPath()));
    }

    // The workers' stop ends the wait for the file at once, without the invitation.
    void stopEndsTheWait()
    {
        QVERIFY(allowAssistance(1, -1));
        QVERIFY(useProgram(Program::Never));
        QSignalSpy answer(&h().module(), &VMAgentModule::sendStartSessionAssistanceResponse);
        LogCapture log;
        h().module().onHandleStartSessionAssistance(kId, 2, kPassword);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("ReTry:  0")), 30000);
        h().module().workers().requestStop();
        QVERIFY(h().module().workers().join());
        QVERIFY(log.contains(QStringLiteral("Agent is going down, remote assistance invitation will not be read")));
        QVERIFY(!log.contains(QStringLiteral("ReTry:  1")));
    }
};

VELMORA_TEST(TstAssistanceInvitations, "assistanceinvitations")
#include "tst_assistanceinvitations.moc"
