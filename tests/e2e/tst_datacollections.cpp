#include "agentlog.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The installed agent's data collections against the local control server: after the VM
// information the stand-in's objects go to "/endpoints/v1/dataType/<type>", a refused post
// is sent again by the rules, and a multi-user host collects its own set.
class TstDataCollections : public QObject {
    Q_OBJECT

    // A round of "monitoringSettings" (two minutes) is 12 s here. A round that finds the
    // collection's script of the round before still running ends it and starts none, so a
    // round has to outlast a script run: under ASan on loaded cores one takes several
    // seconds, and at 2.4 s a round most runs were ended before their post. The tenth
    // round, which sends an unchanged payload anyway, comes 120 s after the first.
    static constexpr double TimeScale = 0.1;

    InstalledAgent m_singleUser;
    InstalledAgent m_multiUser;
    InstalledAgent *m_current = nullptr;

    static QJsonObject body(const QJsonObject &entry)
    {
        return QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
    }

    static qint64 timeOf(const QJsonObject &entry)
    {
        return QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
            .toMSecsSinceEpoch();
    }

    // The data-collection posts of a type, in order.
    static QList<QJsonObject> posts(InstalledAgent &agent, const QString &type)
    {
        QList<QJsonObject> found;
        for (const QJsonObject &entry : agent.server().journalFor(QStringLiteral("AgentAPIDataCollection"))) {
            if (body(entry).value(QStringLiteral("dataType")).toString() == type)
                found << entry;
        }
        return found;
    }

    // The script runs of an operation: their words after the script, with their times.
    static QList<QJsonObject> runs(const QString &type)
    {
        QList<QJsonObject> found;
        for (const QJsonObject &entry : vplat::Host::instance().journal().entries(QStringLiteral("powershell"))) {
            const QJsonArray words = entry.value(QStringLiteral("words")).toArray();
            if (entry.value(QStringLiteral("script")).toString().endsWith(QLatin1String("/VLDataCollection.ps1"))
                && words.at(1).toString() == type)
                found << entry;
        }
        return found;
    }

    static QJsonArray tail(const QJsonArray &array, int from)
    {
        QJsonArray rest;
        for (qsizetype i = from; i < array.size(); ++i)
            rest.append(array.at(i));
        return rest;
    }

    bool setUp(InstalledAgent &agent)
    {
        m_current = &agent;
        QString error;
        if (!agent.setUpVM(TimeScale, &error)) {
            qWarning() << error;
            return false;
        }
        return true;
    }

    static bool writeJson(const QString &path, const QJsonDocument &document)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        const QByteArray bytes = document.toJson();
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    static void stop(InstalledAgent &agent)
    {
        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }

private Q_SLOTS:
    // Each agent ends with its test, whatever its outcome; the data collections are what
    // a failure here is about.
    void cleanup() { endAgentOfTest(m_current, AgentLogLines::All); }

    void singleUserHost()
    {
        InstalledAgent &agent = m_singleUser;
        QVERIFY(setUp(agent));
        const QString outputFolder =
            agent.install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/VelmoraScriptsOutput/");
        const QJsonObject disks{{QStringLiteral("disks"), QJsonArray{QJsonObject{{QStringLiteral("id"), "C:"}}}}};
        QVERIFY(writeJson(agent.install().hostRoot() + QStringLiteral("/datacollection/diskPerfData.json"),
                          QJsonDocument(disks)));
        // The first "monitoringSettings" and "systemInfo" posts are refused: entries by path,
        // as replies.json holds them.
        for (const char *type : {"monitoringSettings", "systemInfo"})
            agent.server().setReply(QStringLiteral("/endpoints/v1/dataType/") + QLatin1String(type),
                                    QJsonArray{QJsonObject{{QStringLiteral("httpStatus"), 503}}, QJsonObject()});
        QVERIFY(agent.installAndRegisterWithToken());

        const QMap<QString, QString> versions{{QStringLiteral("systemInfo"), QStringLiteral("1.5")},
                                              {QStringLiteral("diskPerfData"), QStringLiteral("1.0")},
                                              {QStringLiteral("processDiskData"), QStringLiteral("1.1")},
                                              {QStringLiteral("monitoringSettings"), QStringLiteral("1.0")}};
        for (auto it = versions.constBegin(); it != versions.constEnd(); ++it) {
            QTRY_VERIFY2_WITH_TIMEOUT(!posts(agent, it.key()).isEmpty(), qPrintable(it.key()),
                                      InstalledAgent::kStartBoundMs);
            const QJsonObject first = posts(agent, it.key()).first();
            QCOMPARE(first.value(QStringLiteral("path")).toString(), QStringLiteral("/endpoints/v1/dataType/") + it.key());
            const QJsonObject payload = body(first).value(QStringLiteral("dataPayload")).toObject();
            QCOMPARE(payload.value(QStringLiteral("payLoadVersion")).toString(), it.value());
            if (it.key() == QLatin1String("diskPerfData")) {
                QCOMPARE(payload.value(QStringLiteral("disks")), disks.value(QStringLiteral("disks")));
            } else {
                QCOMPARE(payload.value(QStringLiteral("collector")).toString(),
                         QStringLiteral("VLDataCollection stand-in"));
                QCOMPARE(payload.value(QStringLiteral("operation")).toString(), it.key());
            }
            // The script ran with its operation and its output file.
            const QJsonArray words = runs(it.key()).value(0).value(QStringLiteral("words")).toArray();
            QCOMPARE(words, (QJsonArray{QStringLiteral("-Operation"), it.key(), QStringLiteral("-OutputFile"),
                                        outputFolder + it.key() + QStringLiteral(".json")}));
        }
        // They follow the VM information.
        const QJsonObject information = agent.server().journalFor(QStringLiteral("AgentAPIUpdateInformation")).first();
        for (const QJsonObject &entry : agent.server().journalFor(QStringLiteral("AgentAPIDataCollection")))
            QVERIFY(timeOf(entry) >= timeOf(information));

        // The refused "monitoringSettings" goes again, unchanged, once the refusal is known:
        // from a round before the tenth, which would send an unchanged payload anyway. The
        // post of the tenth round comes after that round's run has started.
        QTRY_VERIFY_WITH_TIMEOUT(posts(agent, QStringLiteral("monitoringSettings")).size() >= 2,
                                 InstalledAgent::kStartBoundMs);
        QVERIFY(agent.waitForLog(QStringLiteral("Data collection sent failed for:  \"monitoringSettings\"")));
        const QList<QJsonObject> settings = posts(agent, QStringLiteral("monitoringSettings"));
        QCOMPARE(body(settings.at(1)).value(QStringLiteral("dataPayload")),
                 body(settings.at(0)).value(QStringLiteral("dataPayload")));
        const QList<QJsonObject> settingsRuns = runs(QStringLiteral("monitoringSettings"));
        if (settingsRuns.size() > 10)
            QVERIFY(timeOf(settings.at(1)) < settingsRuns.at(10).value(QStringLiteral("timeMs")).toInteger());

        // The refused "systemInfo" is posted again: by its retry timer (30 s here), or sooner
        // by the collection that follows the first look at the sessions, whose success stops
        // the retry timer.
        QTRY_VERIFY_WITH_TIMEOUT(posts(agent, QStringLiteral("systemInfo")).size() >= 2,
                                 InstalledAgent::kStartBoundMs);
        QVERIFY(agent.waitForLog(QStringLiteral("Starting retry timer for systeminfo")));
        stop(agent);
    }

    void multiUserHost()
    {
        InstalledAgent &agent = m_multiUser;
        QVERIFY(setUp(agent));
        vplat::sim::SimHost host = vplat::sim::SimHost::open(agent.install().hostRoot());
        QVERIFY(host.machine().setOs(QStringLiteral("Windows Server 2022 Datacenter"), {10, 0, 20348}, false));
        QVERIFY(host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Win32_TerminalService"),
                                        {QVariantMap{{"Name", "TermService"}, {"Started", true}}}));
        QVERIFY(agent.installAndRegisterWithToken());

        QTRY_VERIFY_WITH_TIMEOUT(posts(agent, QStringLiteral("processData")).size() >= 2,
                                 InstalledAgent::kStartBoundMs);
        QVERIFY(posts(agent, QStringLiteral("processData")).first().value(QStringLiteral("path")).toString()
                == QLatin1String("/endpoints/v1/dataType/processData"));
        const QJsonArray words = runs(QStringLiteral("processData")).value(0).value(QStringLiteral("words")).toArray();
        QCOMPARE(tail(words, 4), (QJsonArray{QStringLiteral("-IsMultiUserOS"), QStringLiteral("True"),
                                           QStringLiteral("-apiFrequency"), QStringLiteral("300")}));
        const QJsonArray systemInfoWords =
            runs(QStringLiteral("systemInfo")).value(0).value(QStringLiteral("words")).toArray();
        QCOMPARE(tail(systemInfoWords, 4), (QJsonArray{QStringLiteral("-IsMultiUserOS"), QStringLiteral("True")}));
        // All four started together: by the second "processData" a "processDiskData" would be there.
        QVERIFY(posts(agent, QStringLiteral("processDiskData")).isEmpty());
        QVERIFY(runs(QStringLiteral("processDiskData")).isEmpty());
        QVERIFY(agent.server().journalFor(QStringLiteral("AgentAPIUpdateInformation")).first()
                    .value(QStringLiteral("path")).toString().startsWith(QLatin1String("/api/farmagent/v1/")));
        stop(agent);
    }
};

VELMORA_TEST(TstDataCollections, "datacollections")
#include "tst_datacollections.moc"
