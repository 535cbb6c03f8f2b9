/*
 * Puts a module that is already marked as monitoring on a simulated host, feeds it scripted
 * session and process records, and reads back what it sent to a local control server. The harness
 * constructor brings up host, server and module in that order, and a failure of the first two
 * leaves isValid() false. A test fills the session fixture, lets the module report, then picks
 * requests from the server's journal by name and index.
 */
#include "reportfixture.h"
#include "trustedcontrolserver.h"

#include "common/commonfuncs.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"

#include <QJsonDocument>
#include <QTest>

QList<O1SessionInfo *> FixtureSessionsManager::getRDPSessionsList()
{
    ++sessionListCalls;
    QList<O1SessionInfo *> list;
    for (const SessionFields &fields : std::as_const(sessions)) {
        // Created without a parent, so whoever takes the list has to delete its records; until
        // then they count in liveRecords.
        auto *record = new O1SessionInfo;
        track(record);
        record->setSessionID(fields.sessionID);
        record->setState(fields.state);
        record->setUserName(fields.userName);
        record->setSessionName(fields.sessionName);
        record->setSessionType(fields.sessionType);
        record->setDomainName(QStringLiteral("CORP"));
        record->setUserUPN(fields.userName + QStringLiteral("@corp.example"));
        record->setSessionInitProgram(QStringLiteral("explorer"));
        // The id becomes the last octet: session "2" reports from 10.1.0.2.
        record->setClientAddress(QStringLiteral("10.1.0.") + fields.sessionID);
        record->setLogonTime(QStringLiteral("1765540000000"));
        record->setConnectTime(QStringLiteral("1765540001000"));
        record->setDisConnectTime(QStringLiteral("0"));
        list << record;
    }
    return list;
}

QList<O1ProcessInfo *> FixtureSessionsManager::getRDPProcessList(quint32 sessionID) const
{
    QList<O1ProcessInfo *> list;
    for (int i = 0; i < processesPerSession; ++i) {
        auto *record = new O1ProcessInfo;
        track(record);
        const QString n = QString::number(i);
        record->setSessionID(sessionID);
        // Each counter starts at its own ten, so process 1 has 11 handles and 21 threads, and a
        // mixed-up field shows in a comparison.
        record->setProcessID(4000 + i);
        record->setProcessName(QStringLiteral("proc") + n + QStringLiteral(".exe"));
        record->setHandleCount(10 + i);
        record->setThreadCount(20 + i);
        record->setWorkingSet(30 + i);
        record->setPeakWorkingSet(40 + i);
        record->setPageFileSize(50 + i);
        record->setPeakPageFileSize(60 + i);
        record->setUserName(QStringLiteral("alice"));
        record->setDomainName(QStringLiteral("CORP"));
        record->setCpuUsage(70 + i);
        list << record;
    }
    return list;
}

void FixtureSessionsManager::track(QObject *record) const
{
    ++liveRecords;
    // With the fixture as context, the connection ends with it, and a record deleted later does
    // not touch a dead counter.
    connect(record, &QObject::destroyed, this, [this] { --liveRecords; });
}

ReportHarness::ReportHarness()
{
    m_host = std::make_unique<ModuleHost>();
    if (!m_host->isValid())
        return;
    m_server = startTrustedControlServer();
    if (!m_server)
        return;
    setControlBaseUrl(m_server->baseUrl().toString());
    setControlApiUrl(QStringLiteral("api/agent/v1/"));

    m_module = std::make_unique<ReportModule>();
    m_module->m_monitoringStarted = true;
    m_module->m_vmRegKey = QStringLiteral("vm-key-0042");
    // The module is passed as parent; the harness never deletes these raw pointers, which are
    // valid only while the module lives.
    m_sessions = new FixtureSessionsManager(m_module.get());
    m_module->m_rdSessionsManager = m_sessions;
    m_workflow = new VMWorkFlowControl(m_module.get());
    m_valid = true;
}

ReportHarness::~ReportHarness()
{
    // The module goes first, while the server and host it works with still exist.
    m_module.reset();
    m_server.reset();
    m_host.reset();
}

FixtureConnectionManager *ReportHarness::addConnectionManager()
{
    auto *manager = new FixtureConnectionManager(m_module.get());
    m_module->m_vlConnectionManager = manager;
    return manager;
}

QString ReportHarness::setEndpoint(const QString &dataType)
{
    const QString url = m_server->baseUrl().toString() + QStringLiteral("endpoints/") + dataType;
    m_module->m_serviceEndpoints.insert(dataType, url);
    return url;
}

QJsonObject ReportHarness::request(const QString &agentApiType, int n)
{
    // The index counts from zero, so n = 2 waits for three requests. A time-out yields an empty
    // object, and body() then returns one too.
    if (!QTest::qWaitFor([&] { return requestCount(agentApiType) > n; }, ReportWaitMs))
        return {};
    return m_server->journalFor(agentApiType).at(n);
}

QJsonObject ReportHarness::body(const QString &agentApiType, int n)
{
    const QByteArray text = request(agentApiType, n).value(QStringLiteral("body")).toString().toUtf8();
    return QJsonDocument::fromJson(text).object();
}

int ReportHarness::requestCount(const QString &agentApiType) const
{
    return int(m_server->journalFor(agentApiType).size());
}

QJsonObject ReportHarness::withoutTimestamp(QJsonObject body)
{
    const QString stamp = body.take(QStringLiteral("apiTimestamp")).toString();
    bool ok = false;
    const qint64 ms = stamp.toLongLong(&ok, 10);
    // Ten minutes either way are accepted. Otherwise the key goes back in with a text, so a
    // comparison with a body lacking it fails and shows the stamp; a missing stamp does not parse
    // and ends here too.
    if (!ok || qAbs(ms - QDateTime::currentMSecsSinceEpoch()) > 600000)
        body.insert(QStringLiteral("apiTimestamp"), QStringLiteral("not the current time: ") + stamp);
    return body;
}
