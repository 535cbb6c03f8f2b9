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
        auto *record = new O1SessionInfo;
        track(record);
        record->sessionID = fields.sessionID;
        record->state = fields.state;
        record->userName = fields.userName;
        record->sessionName = fields.sessionName;
        record->sessionType = fields.sessionType;
        record->domainName = QStringLiteral("CORP");
        record->userUPN = fields.userName + QStringLiteral("@corp.example");
        record->sessionInitProgram = QStringLiteral("explorer");
        record->clientAddress = QStringLiteral("10.1.0.") + fields.sessionID;
        record->logonTime = QStringLiteral("1765540000000");
        record->connectTime = QStringLiteral("1765540001000");
        record->disConnectTime = QStringLiteral("0");
        list << record;
    }
    return list;
}

QList<O1ProcessInfo *> FixtureSessionsManager::getRDPProcessList(int sessionID)
{
    QList<O1ProcessInfo *> list;
    for (int i = 0; i < processesPerSession; ++i) {
        auto *record = new O1ProcessInfo;
        track(record);
        const QString n = QString::number(i);
        record->sessionID = QString::number(sessionID);
        record->processID = QString::number(4000 + i);
        record->processName = QStringLiteral("proc") + n + QStringLiteral(".exe");
        record->handleCount = QStringLiteral("1") + n;
        record->threadCount = QStringLiteral("2") + n;
        record->workingSetSize = QStringLiteral("3") + n;
        record->peakWorkingSetSize = QStringLiteral("4") + n;
        record->pageFileUsage = QStringLiteral("5") + n;
        record->peakPageFileUsage = QStringLiteral("6") + n;
        record->userName = QStringLiteral("alice");
        record->domainName = QStringLiteral("CORP");
        record->cpuUsage = QStringLiteral("7") + n;
        list << record;
    }
    return list;
}

void FixtureSessionsManager::track(QObject *record)
{
    ++liveRecords;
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
    m_sessions = new FixtureSessionsManager(m_module.get());
    m_module->m_rdSessionsManager = m_sessions;
    m_workflow = new VMWorkFlowControl(m_module.get());
    m_valid = true;
}

ReportHarness::~ReportHarness()
{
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
    if (!ok || qAbs(ms - QDateTime::currentMSecsSinceEpoch()) > 600000)
        body.insert(QStringLiteral("apiTimestamp"), QStringLiteral("not the current time: ") + stamp);
    return body;
}
