#include "limitsfixture.h"
#include "logcapture.h"
#include "testregistry.h"

#include "o1secvault.h"
#include "o1settingsstore.h"
#include "rdsessions/o1sessioninfo.h"
#include "util/o1path.h"
#include "vlconnectionmanager/vlconnectionmanager.h"

#include "vplat/clock.h"
#include "vplat/timescale.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A session as the tracker's list gives it.
struct ListedSession {
    int id;
    QString state;
    QString user;
    QString disconnectTime;
};

// The tracker over a session list the test sets; user look-ups go to the simulated host.
class ListedConnectionManager : public VLConnectionManager {
public:
    using VLConnectionManager::VLConnectionManager;
    QList<ListedSession> listed;

protected:
    QList<O1SessionInfo *> takeSessionsList() override
    {
        QList<O1SessionInfo *> list;
        for (const ListedSession &row : std::as_const(listed)) {
            auto *record = new O1SessionInfo;
            record->setSessionID(QString::number(row.id));
            record->setState(row.state);
            record->setUserName(row.user);
            record->setDomainName(QStringLiteral("CORP"));
            record->setLogonTime(QStringLiteral("1000"));
            record->setDisConnectTime(row.disconnectTime);
            list << record;
        }
        return list;
    }
};

QString connectionStoreValue(const QString &key)
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getVLConnectionSettingsStorePath());
    return store.getValue(key, QString());
}

void storeConnectionValues(const QMap<QString, QString> &values)
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getVLConnectionSettingsStorePath());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value());
    QVERIFY(store.writeToFile());
}

// Every event posted so far, in order.
QJsonArray posted(const QSignalSpy &spy)
{
    QJsonArray events;
    for (const QList<QVariant> &call : spy)
        for (const QJsonValue &event : call.first().toJsonArray())
            events.append(event);
    return events;
}

}  // namespace

// The user-connection tracker: START and END events, the inactivity END, the END before a
// pause, and the records and events kept over a maintenance restart.
class TstVLConnectionManager : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

    std::unique_ptr<ListedConnectionManager> tracker()
    {
        auto manager = std::make_unique<ListedConnectionManager>();
        manager->setAgentModule(&h().module());
        manager->initialize();
        return manager;
    }
    // The server answers the last post: the tracker's next one may go.
    static void answerLast(VLConnectionManager &vl, const QSignalSpy &spy)
    {
        vl.connectionsDelivered(spy.last().first().toJsonArray());
    }
    quint32 hostLogon(const QString &user)
    {
        return h().host().host().sessions().logon(QStringLiteral("CORP"), user);
    }

    // Alice logged on, her START delivered, and one event pending: saved by a maintenance
    // restart.
    quint32 savedAtMaintenanceRestart()
    {
        const quint32 id = hostLogon(QStringLiteral("alice"));
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->listed = {{int(id), QStringLiteral("ACTIVE"), QStringLiteral("alice"), QStringLiteral("0")}};
        vl->onSessionLogonDetected(int(id));
        vl->connectionsDelivered(posted(spy));
        vl->addPendingConnections(QJsonArray{QJsonObject{{"n", 1}}});
        vl->onServiceMaintenanceRestart();
        return id;
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
    }
    void cleanup() { m_harness.reset(); }

    void startAndEnd()
    {
        const quint32 id = hostLogon(QStringLiteral("alice"));
        QVERIFY(id != 0);
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->listed = {{int(id), QStringLiteral("ACTIVE"), QStringLiteral("alice"), QStringLiteral("0")}};
        vl->onSessionLogonDetected(int(id));
        QCOMPARE(spy.count(), 1);
        const QJsonObject start = posted(spy).at(0).toObject();
        QCOMPARE(start.value("connectionState").toString(), QStringLiteral("START"));
        QCOMPARE(start.value("connectionEndTime").toString(), QString());
        QVERIFY(start.value("rdpSessionId").isString());
        QCOMPARE(start.value("userName").toString(), QStringLiteral("alice"));
        const QString guid = start.value("userConnectionId").toString();
        QCOMPARE(guid.size(), 36);
        QCOMPARE(vl->getUserConnectionId(int(id)), guid);
        QVERIFY(vl->pendingConnections().isEmpty());
        answerLast(*vl, spy);

        // The same user again (a reconnect): nothing new.
        vl->onSessionLogonDetected(int(id));
        QCOMPARE(spy.count(), 1);

        // Logged off: the END from the record, a later last update wins.
        const qint64 later = vplat::Clock::currentMSecsSinceEpoch() + 5000;
        vl->onUpdateLastSessionUpdateTime(int(id), QString::number(later));
        QVERIFY(h().host().host().sessions().logoff(id));
        vl->listed.clear();
        vl->onSessionDisconnectDetected(int(id));
        QCOMPARE(spy.count(), 2);
        const QJsonObject end = posted(spy).at(1).toObject();
        QCOMPARE(end.value("connectionState").toString(), QStringLiteral("END"));
        QCOMPARE(end.value("userConnectionId").toString(), guid);
        QVERIFY(end.value("rdpSessionId").isDouble());
        QCOMPARE(end.value("connectionEndTime").toString(), QString::number(later));
        QVERIFY(vl->getUserConnectionId(int(id)).isEmpty());
    }

    // Another user in the session: a new id and no END for the first one.
    void otherUserTakesSession()
    {
        const quint32 id = hostLogon(QStringLiteral("alice"));
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->listed = {{int(id), QStringLiteral("ACTIVE"), QStringLiteral("alice"), QStringLiteral("0")}};
        vl->onSessionLogonDetected(int(id));
        answerLast(*vl, spy);
        const QString first = vl->getUserConnectionId(int(id));
        QVERIFY(h().host().host().sessions().logoff(id));
        QVERIFY(h().host().host().sessions().purge(id));
        h().host().host().sessions().logon(QStringLiteral("CORP"), QStringLiteral("bob"),
                                           vplat::sim::SimHost::Sessions::LogonOptions{id, {}, {}, {}, false, 0});
        vl->listed = {{int(id), QStringLiteral("ACTIVE"), QStringLiteral("bob"), QStringLiteral("0")}};
        vl->onSessionLogonDetected(int(id));
        const QJsonArray events = posted(spy);
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.at(1).toObject().value("connectionState").toString(), QStringLiteral("START"));
        QCOMPARE(events.at(1).toObject().value("userName").toString(), QStringLiteral("bob"));
        QVERIFY(vl->getUserConnectionId(int(id)) != first);
    }

    // The inactivity END carries the disconnect time and comes once; the END before a pause
    // takes disconnected sessions only.
    void inactivityAndPause()
    {
        const quint32 a = hostLogon(QStringLiteral("alice"));
        const quint32 b = hostLogon(QStringLiteral("bob"));
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->listed = {{int(a), QStringLiteral("ACTIVE"), QStringLiteral("alice"), QStringLiteral("0")},
                      {int(b), QStringLiteral("ACTIVE"), QStringLiteral("bob"), QStringLiteral("0")}};
        vl->onSessionLogonDetected(int(a));
        answerLast(*vl, spy);
        vl->onSessionLogonDetected(int(b));
        QCOMPARE(spy.count(), 2);
        answerLast(*vl, spy);

        vl->listed[0] = {int(a), QStringLiteral("DISCONNECTED"), QStringLiteral("alice"), QStringLiteral("777")};
        vl->onPerformDisconnectedTimeoutTasks(int(a));
        vl->onPerformDisconnectedTimeoutTasks(int(a));
        QCOMPARE(spy.count(), 3);
        answerLast(*vl, spy);
        const QJsonObject end = posted(spy).at(2).toObject();
        QCOMPARE(end.value("connectionState").toString(), QStringLiteral("END"));
        QCOMPARE(end.value("connectionEndTime").toString(), QStringLiteral("777"));

        // alice reconnects: a new connection; then a pause ENDs her disconnected session only.
        vl->listed[0].state = QStringLiteral("ACTIVE");
        vl->onSessionLogonDetected(int(a));
        answerLast(*vl, spy);
        vl->listed[0].state = QStringLiteral("DISCONNECTED");
        vl->onPauseRequestSent();
        const QJsonArray events = posted(spy);
        QCOMPARE(events.size(), 5);
        QCOMPARE(events.at(3).toObject().value("connectionState").toString(), QStringLiteral("START"));
        QCOMPARE(events.at(4).toObject().value("userName").toString(), QStringLiteral("alice"));
        QCOMPARE(events.at(4).toObject().value("connectionState").toString(), QStringLiteral("END"));
        QVERIFY(!vl->getUserConnectionId(int(b)).isEmpty());
    }

    // Events given back wait for the pause on one timer: a post, here the policy's, sends
    // them at once and stops it, only that post's failure starts it again, each failure in
    // a row doubling the pause and an answer making it the first again; the policy's
    // withdrawal and a stop end it. A longer pause the server asked for (real seconds) is
    // kept, by a running timer too. While the module takes the machine for one the server
    // no longer knows, no pause sends them, one begun before included; an event still does.
    void givenBackRetryTimer()
    {
        const QJsonObject e1{{"n", 1}};
        const QJsonObject e2{{"n", 2}};
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        const QTimer &retry = vl->retryTimer();
        const auto policy = [&vl] { vl->restart(QJsonObject{{"inactivityTime", -1}}); };

        vl->addPendingConnections(QJsonArray{e1});
        QVERIFY(retry.isActive());
        QCOMPARE(retry.interval(), vplat::scaledMs(60000));
        policy();
        QCOMPARE(posted(spy), QJsonArray{e1});
        QVERIFY(!retry.isActive());
        // Another batch given back while one is in flight waits for that post's outcome.
        vl->addPendingConnections(QJsonArray{e2});
        QVERIFY(!retry.isActive());
        vl->addPendingConnections(spy.last().first().toJsonArray());
        QVERIFY(retry.isActive());
        QCOMPARE(retry.interval(), vplat::scaledMs(120000));
        QCOMPARE(vl->pendingConnections(), (QJsonArray{e1, e2}));

        vl->stopMonitoringSessions();
        QVERIFY(!retry.isActive());
        policy();
        QCOMPARE(spy.count(), 2);
        answerLast(*vl, spy);
        QVERIFY(!retry.isActive());
        vl->addPendingConnections(QJsonArray{e1});
        QCOMPARE(retry.interval(), vplat::scaledMs(60000));

        const int hour = 3600;
        QVERIFY(vplat::scaledMs(VLConnectionManager::LongestRetryPauseMs) < hour * 1000);
        vl->addPendingConnections(QJsonArray{e2}, hour);
        QVERIFY(retry.isActive());
        QCOMPARE(retry.interval(), hour * 1000);
        policy();
        QCOMPARE(spy.count(), 3);
        vl->addPendingConnections(spy.last().first().toJsonArray(), hour);
        QCOMPARE(retry.interval(), hour * 1000);
        policy();
        vl->addPendingConnections(spy.last().first().toJsonArray(), 0);
        QCOMPARE(retry.interval(), vplat::scaledMs(240000));

        auto &module = h().module();
        const auto registered = qScopeGuard([&module] { module.setDanglingVM(0, QString()); });
        policy();
        QCOMPARE(spy.count(), 5);
        module.setDanglingVM(4, QStringLiteral("Control returned Authentication failure"));
        vl->addPendingConnections(spy.last().first().toJsonArray());
        QVERIFY(!retry.isActive());
        policy();
        QCOMPARE(spy.count(), 6);
        module.setDanglingVM(0, QString());
        vl->addPendingConnections(spy.last().first().toJsonArray());
        QVERIFY(retry.isActive());
        module.setDanglingVM(4, QStringLiteral("Control returned Authentication failure"));
        QTRY_VERIFY_WITH_TIMEOUT(!retry.isActive(), 60000);
        QCOMPARE(spy.count(), 6);
        QCOMPARE(vl->pendingConnections(), (QJsonArray{e1, e2}));

        vl->stop();
        QVERIFY(!retry.isActive());
        QCOMPARE(spy.count(), 6);
    }

    // Past the bound each new event drops the oldest waiting one: the first drop is warned
    // of, the later ones are counted, their count logged at most hourly and once the
    // backlog is sent, never a line per event. Alice's sessions come and go while the
    // server keeps the first report unanswered.
    void droppedOverTheBoundCounted()
    {
        const quint32 id = hostLogon(QStringLiteral("alice"));
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->listed = {{int(id), QStringLiteral("ACTIVE"), QStringLiteral("alice"), QStringLiteral("0")}};
        int events = 0;
        // Each step ends a connection or starts a new one: one event.
        const auto step = [&vl, &events, id] {
            if (events++ % 2 == 0)
                vl->onPerformDisconnectedTimeoutTasks(int(id));
            else
                vl->onSessionLogonDetected(int(id));
        };
        vl->onSessionLogonDetected(int(id));
        QCOMPARE(spy.count(), 1);
        LogCapture log;
        while (events < VLConnectionManager::MaxWaitingConnections - 1)
            step();
        QCOMPARE(vl->pendingConnections().size(), VLConnectionManager::MaxWaitingConnections - 1);
        QVERIFY(!log.contains(QStringLiteral("dropped")));

        for (int i = 0; i < 10; ++i)
            step();
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("More than 1000 velmora connection events wait, the oldest "
                                                          "1 are dropped; later drops are counted until the backlog "
                                                          "is sent")),
                 qPrintable(log.allText()));
        // The hour's count, while events are still dropped.
        const QRegularExpression counted(QStringLiteral("^(\\d+) more velmora connection events dropped over the "
                                                        "bound of 1000 waiting$"));
        const auto countedSoFar = [&log, &counted] {
            int sum = 0;
            for (const LogCapture::Line &line : log.lines()) {
                const QRegularExpressionMatch match = counted.match(line.text);
                if (match.hasMatch())
                    sum += match.captured(1).toInt();
            }
            return sum;
        };
        QCOMPARE(countedSoFar(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(countedSoFar(), 9, 30000);
        for (int i = 0; i < 5; ++i)
            step();

        // The server answers every post: the backlog is sent. No event loop turns from here
        // on, so the count is the drain's, not the hour's.
        while (!vl->pendingConnections().isEmpty()) {
            const int posts = int(spy.count());
            answerLast(*vl, spy);
            QCOMPARE(spy.count(), posts + 1);
        }
        QCOMPARE(countedSoFar(), 9);
        answerLast(*vl, spy);
        QCOMPARE(countedSoFar(), 9 + 5);
        QCOMPARE(log.count(QStringLiteral("are dropped")), 1);
        QCOMPARE(posted(spy).size(), 1 + VLConnectionManager::MaxWaitingConnections - 1);
    }

    // Policy: a negative time tracks nothing anew; the same policy twice hands pending events
    // over; events of a post the tracker did not make come back after those waiting.
    void policyAndPending()
    {
        auto vl = tracker();
        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->restart(QJsonObject{{"inactivityTime", -1}});
        QVERIFY(!vl->idleMonitor());
        vl->restart(QJsonObject{{"inactivityTime", 5}});
        QVERIFY(vl->idleMonitor());
        QCOMPARE(vl->inactivityTime(), 5);
        O1IdleSessionMonitor *monitor = vl->idleMonitor();
        vl->addPendingConnections(QJsonArray{QJsonObject{{"n", 1}}});
        vl->addPendingConnections(QJsonArray{QJsonObject{{"n", 2}}});
        vl->restart(QJsonObject{{"inactivityTime", 5}});
        QCOMPARE(vl->idleMonitor(), monitor);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(posted(spy), (QJsonArray{QJsonObject{{"n", 1}}, QJsonObject{{"n", 2}}}));
        vl->stop();
        QVERIFY(!vl->idleMonitor());
    }

    // The override file's inactivity time replaces the policy's when it is 0 or more.
    void inactivityOverride_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("policy");
        QTest::addColumn<int>("tracked");   // -1: not tracked
        QTest::newRow("5 over -1") << "inactivityTime=5" << -1 << 5;
        QTest::newRow("-1 keeps the policy") << "inactivityTime=-1" << 7 << 7;
        QTest::newRow("no value keeps the policy") << "other=1" << -1 << -1;
    }
    void inactivityOverride()
    {
        QFETCH(QString, line);
        QFETCH(int, policy);
        QFETCH(int, tracked);
        QVERIFY(h().applyOverride(QStringLiteral("[vlConnectionPolicy]\n%1\n").arg(line).toUtf8()));
        auto vl = tracker();
        vl->restart(QJsonObject{{"inactivityTime", policy}});
        QCOMPARE(vl->idleMonitor() != nullptr, tracked >= 0);
        if (tracked >= 0)
            QCOMPARE(vl->inactivityTime(), tracked);
        vl->stop();
    }

    // Records and pending events are saved at a maintenance restart; the records are loaded
    // once, the events stay stored until the loading tracker's post of them is answered.
    void storeRoundTrip()
    {
        const quint32 id = savedAtMaintenanceRestart();
        QVERIFY(connectionStoreValue("usersInfo").contains("alice"));
        const QJsonArray e1{QJsonObject{{"n", 1}}};
        auto vl = tracker();
        QCOMPARE(vl->getSessionRecords().size(), 1);
        QVERIFY(!vl->getUserConnectionId(int(id)).isEmpty());
        QCOMPARE(vl->pendingConnections(), e1);
        QCOMPARE(connectionStoreValue("usersInfo"), QString());
        QCOMPARE(connectionStoreValue("connectionStateSavedTime"), QString());
        QCOMPARE(tracker()->pendingConnections(), e1);

        QSignalSpy spy(vl.get(), &VLConnectionManager::postVLConnectionData);
        vl->restart(QJsonObject{{"inactivityTime", -1}});
        QCOMPARE(posted(spy), e1);
        QVERIFY(connectionStoreValue("pendingConnections").contains("\"n\""));
        vl->connectionsDelivered(e1);
        QCOMPARE(connectionStoreValue("pendingConnections"), QString());
        QCOMPARE(tracker()->pendingConnections(), QJsonArray());
    }

    // Events handed over at a maintenance save stay in memory, and stored, until a post of
    // them is answered: a later save, a failed post or a post the stop cuts loses none, and
    // none is stored twice. Steps after e1 is queued and saved: p the tracker posts, a the
    // post is answered, f it fails (its events come back), s another save.
    void handOverKeptUntilAnswered_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("handedOver");
        QTest::newRow("saved twice") << "s" << true;
        QTest::newRow("posted, no answer") << "p" << true;
        QTest::newRow("saved again while the post is unanswered") << "ps" << true;
        QTest::newRow("answered") << "pa" << false;
        QTest::newRow("answered, then saved again") << "pas" << false;
        QTest::newRow("failed, then saved again") << "pfs" << true;
        QTest::newRow("failed, posted again, answered") << "pfpa" << false;
    }
    void handOverKeptUntilAnswered()
    {
        QFETCH(QString, steps);
        QFETCH(bool, handedOver);
        const QJsonObject e1{{"n", 1}};
        auto a = tracker();
        QSignalSpy postedByA(a.get(), &VLConnectionManager::postVLConnectionData);
        a->addPendingConnections(QJsonArray{e1});
        a->onServiceMaintenanceRestart();
        for (const QChar step : std::as_const(steps)) {
            if (step == QLatin1Char('p'))
                a->restart(QJsonObject{{"inactivityTime", -1}});
            else if (step == QLatin1Char('a'))
                a->connectionsDelivered(postedByA.last().first().toJsonArray());
            else if (step == QLatin1Char('f'))
                a->addPendingConnections(postedByA.last().first().toJsonArray());
            else
                a->onServiceMaintenanceRestart();
        }
        QCOMPARE(postedByA.count(), int(steps.count(QLatin1Char('p'))));
        for (const QList<QVariant> &post : std::as_const(postedByA))
            QCOMPARE(post.first().toJsonArray(), QJsonArray{e1});

        auto b = tracker();
        QCOMPARE(b->pendingConnections(), handedOver ? QJsonArray{e1} : QJsonArray());
        QCOMPARE(connectionStoreValue("pendingConnections").isEmpty(), !handedOver);
    }

    // A store that did not read at the load (the vault closed by a failed open) still holds
    // the events of the start before: they join this start's, ahead of them, before anything
    // is posted or saved over them. Steps once B loaded with the vault closed and queued e3:
    // o the vault opens again, s a maintenance save, p B posts, a its post is answered.
    void refusedLoadMerged_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("storedAtEnd");   // how many of e1, e2, e3 the store holds
        QTest::newRow("saved once readable, then posted") << "osp" << 3;
        QTest::newRow("posted once readable") << "op" << 2;
        QTest::newRow("posted and answered") << "opa" << 0;
        QTest::newRow("saved while still closed, then posted") << "sop" << 2;
    }
    void refusedLoadMerged()
    {
        QFETCH(QString, steps);
        QFETCH(int, storedAtEnd);
        const QJsonObject e1{{"n", 1}};
        const QJsonObject e2{{"n", 2}};
        const QJsonObject e3{{"n", 3}};
        {
            auto a = tracker();
            a->addPendingConnections(QJsonArray{e1, e2});
            a->onServiceMaintenanceRestart();
        }
        o1works::O1SecVault &vault = o1works::O1SecVault::instance();
        QCOMPARE(vault.open(QStringLiteral("wrong")), int(o1works::O1SecVault::NotOpened));
        const auto reopen = qScopeGuard([&vault] { vault.open(ModuleHost::vaultPin()); });
        auto b = tracker();
        QCOMPARE(b->pendingConnections(), QJsonArray());
        QSignalSpy spy(b.get(), &VLConnectionManager::postVLConnectionData);
        b->addPendingConnections(QJsonArray{e3});
        for (const QChar step : std::as_const(steps)) {
            if (step == QLatin1Char('o'))
                QCOMPARE(vault.open(ModuleHost::vaultPin()), int(o1works::O1SecVault::Opened));
            else if (step == QLatin1Char('s'))
                b->onServiceMaintenanceRestart();
            else if (step == QLatin1Char('p'))
                b->restart(QJsonObject{{"inactivityTime", -1}});
            else
                b->connectionsDelivered(spy.last().first().toJsonArray());
        }
        QCOMPARE(posted(spy), (QJsonArray{e1, e2, e3}));
        QJsonArray stored{e1, e2, e3};
        while (stored.size() > storedAtEnd)
            stored.removeLast();
        QCOMPARE(tracker()->pendingConnections(), stored);
    }

    // Saved records are used only by a start soon after the save; older, or saved at a time
    // the wall clock has since gone back before, they belong to no restart of this start.
    // The events are the server's whatever their age.
    void handOverAge_data()
    {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<bool>("used");
        QTest::newRow("at once") << qint64(0) << true;
        QTest::newRow("10 minutes") << qint64(600000) << true;
        QTest::newRow("10 minutes and 1 s") << qint64(601000) << false;
        QTest::newRow("2 hours") << qint64(7200000) << false;
        QTest::newRow("clock set back 30 s") << qint64(-30000) << true;
        QTest::newRow("clock set back 1 h") << qint64(-3600000) << false;
    }
    void handOverAge()
    {
        QFETCH(qint64, ageMs);
        QFETCH(bool, used);
        savedAtMaintenanceRestart();
        if (ageMs >= 0)
            vplat::Clock::advance(ageMs);
        else
            vplat::Clock::setWallTime(vplat::Clock::nowUtc().addMSecs(ageMs));
        h().restartModule();
        LogCapture log;
        auto vl = tracker();
        QCOMPARE(vl->getSessionRecords().size(), used ? 1 : 0);
        QCOMPARE(vl->pendingConnections(), (QJsonArray{QJsonObject{{"n", 1}}}));
        QCOMPARE(log.contains(QStringLiteral("Saved velmora connection state is")), !used);
        QCOMPARE(connectionStoreValue("usersInfo"), QString());
        QCOMPARE(connectionStoreValue("connectionStateSavedTime"), QString());
    }

    // A damaged store is set aside at the first read; the records of the next maintenance
    // restart reach a fresh one.
    void damagedStoreStartsAnew()
    {
        const QString path = O1Path::instance()->getVLConnectionSettingsStorePath();
        const QByteArray garbage(16, '\x5a');
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(garbage) == garbage.size());
        }
        const quint32 id = hostLogon(QStringLiteral("alice"));
        auto vl = tracker();
        vl->listed = {{int(id), QStringLiteral("ACTIVE"), QStringLiteral("alice"), QStringLiteral("0")}};
        vl->onSessionLogonDetected(int(id));
        vl->onServiceMaintenanceRestart();
        QVERIFY(connectionStoreValue("usersInfo").contains("alice"));
        QFile aside(path + O1SettingsStore::damagedSuffix());
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), garbage);
    }

    void storedState_data()
    {
        QTest::addColumn<QString>("users");
        QTest::addColumn<QString>("pending");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("events");
        QTest::newRow("no user name or guid: dropped")
            << R"({"usersInfo": [{"guid": "g", "sessionID": 2}, {"userName": "u", "sessionID": 3},
                  {"userName": "u", "guid": "g", "sessionID": 4}]})"
            << R"({"pendingConnections": [{"n": 1}, {"n": 2}]})" << 1 << 2;
        QTest::newRow("invalid JSON") << "{nope" << "[" << 0 << 0;
        QTest::newRow("not an array") << R"({"usersInfo": 5})" << R"({"pendingConnections": {}})" << 0 << 0;
    }
    void storedState()
    {
        QFETCH(QString, users);
        QFETCH(QString, pending);
        QFETCH(int, records);
        QFETCH(int, events);
        storeConnectionValues({{"usersInfo", users},
                               {"pendingConnections", pending},
                               {"connectionStateSavedTime", QString::number(vplat::Clock::currentMSecsSinceEpoch())}});
        auto vl = tracker();
        QCOMPARE(vl->getSessionRecords().size(), records);
        QCOMPARE(vl->pendingConnections().size(), events);
        QCOMPARE(connectionStoreValue("usersInfo"), QString());
    }
};

VELMORA_TEST(TstVLConnectionManager, "vlconnectionmanager")
#include "tst_vlconnectionmanager.moc"
