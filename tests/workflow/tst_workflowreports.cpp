/*
 * Runs the workflow's one-shot reports against a local TLS control server and checks what arrives
 * there, which signals the workflow raises and what the log shows. A test scripts the server's
 * reply, calls a workflow slot, waits until the reporter object is gone and then reads the
 * server's journal, the signal log or the captured log. The simulated host, the server, the module
 * and the workflow are shared members that init() builds afresh for each test and data row and
 * cleanup() takes down. Replies, endpoints and signal logs have to be in place before the report
 * is triggered, because the report may act on them at once.
 */
#include "modulefixture.h"
#include "testfiles.h"

#include "devcontrolserver.h"
#include "logcapture.h"
#include "opensslproviders.h"
#include "simnetwork.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "common/commonfuncs.h"
#include "controlcomm/agentapiupdateinformationrequest.h"
#include "util/o1path.h"
#include "workflow/o1oneshotreporter.h"
#include "workflow/o1updatevminfo.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/journal.h"
#include "vplat/registry.h"
#include "vplat/statefiles.h"
#include "vplat/networkfacts.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>


#include <functional>
#include <memory>

namespace {

// Upper limit in milliseconds for a reporter to end. The waits poll and return as soon as their
// condition holds, so only a failing test takes the full ten seconds.
constexpr int kReportWait = 10000;

// Given to the simulated network card in init() and expected back as macAddress in the
// VM-information body.
const QString kReportMac = QStringLiteral("52:54:00:12:34:56");
const QString kReportVmKey = QStringLiteral("VRK-31c2a7e9");
const QString kReportTemplateKey = QStringLiteral("TRK-8d04b1f6");
// Endpoints may come presigned, and replies may carry credentials: neither reaches the log.
const QString kSignature = QStringLiteral("sig-7b3e90c1");
// Built from kSignature, which has to stay defined above it. The log checks look for the bare
// signature, so they catch it in whatever form the query might be written.
const QString kPresignedQuery = QStringLiteral("?X-Amz-Signature=") + kSignature;
const QString kReplyToken = QStringLiteral("bprt-55d2e8a4");
const QString kCaption = QStringLiteral("Microsoft Windows 11 Enterprise");
const QString kReportFqdn = QStringLiteral("desk-17.corp.example");
// Milliseconds, too large for 32 bits, hence qint64. JSON numbers are doubles and hold this value
// exactly, so it can be compared with osLastBootUpTimeStamp directly.
const qint64 kBootMs = 1714550400000;
// The tests write the value UBR under this key to give the simulated Windows an update build
// number, the fourth part of the reported version.
const QString kCurrentVersionKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");

// The module with the state the reports read open to the tests; never initialised, the
// reports only read its members.
class ReportModule : public TestModule {
public:
    using AgentModule::m_cpuSamples;
    using AgentModule::m_ipAddress;
    using AgentModule::m_memorySamples;
    using AgentModule::m_resourceUsageReport;
    using AgentModule::m_serviceEndpoints;
    using AgentModule::m_templateFQDN;
    using AgentModule::m_templateLastInfoHash;
    using AgentModule::m_vmRegKey;
    using VMAgentModule::m_desktopId;
    using TestModule::TestModule;
};

// What the workflow told its listeners, in order, one text each.
class SignalLog {
public:
    // Connect before triggering, since earlier signals are not recorded. The lambdas write to this
    // object but the connections are bound to the workflow, so the log has to outlive any signal
    // the workflow still raises.
    explicit SignalLog(O1WorkFlowControl *workflow)
    {
        // Only the name is kept; the error code and text are dropped, so expected lists don't
        // depend on the wording of the network stack.
        QObject::connect(workflow, &O1ControlJsonCallback::controlCommNetworkError, workflow,
                         [this](int, QString) { events << QStringLiteral("controlCommNetworkError"); });
        QObject::connect(workflow, &O1ControlJsonCallback::endpointAuthenticationError, workflow,
                         [this](int, QString, QString) { events << QStringLiteral("endpointAuthenticationError"); });
        QObject::connect(workflow, &O1WorkFlowControl::handleUpdateInfoResponse, workflow,
                         [this](QString resp) { events << QStringLiteral("handleUpdateInfoResponse ") + resp; });
        QObject::connect(workflow, &O1WorkFlowControl::updateServiceEndpoints, workflow,
                         [this](QString resp) { events << QStringLiteral("updateServiceEndpoints ") + resp; });
        QObject::connect(workflow, &O1WorkFlowControl::retryVMUpdateInfo, workflow,
                         [this] { events << QStringLiteral("retryVMUpdateInfo"); });
        QObject::connect(workflow, &O1WorkFlowControl::handleResponseForDataCollection, workflow,
                         [this](QString type, int frequency) {
                             events << QStringLiteral("handleResponseForDataCollection %1 %2").arg(type).arg(frequency);
                         });
        QObject::connect(workflow, &O1WorkFlowControl::dataCollectionSentFailed, workflow,
                         [this](QString type, QJsonObject payload) {
                             // Compact JSON makes the payload one comparable text, such as
                             // dataCollectionSentFailed systemInfo {"cpu":12}. It is appended
                             // rather than passed to arg(), so a percent sign in it is left alone.
                             events << QStringLiteral("dataCollectionSentFailed %1 ").arg(type)
                                           + QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
                         });
        QObject::connect(workflow, &O1WorkFlowControl::sendSystemInfoDataToDCS, workflow,
                         [this] { events << QStringLiteral("sendSystemInfoDataToDCS"); });
    }

    // Tests compare the whole list, so an additional, missing or reordered signal fails as well as
    // a wrong one.
    QStringList events;
};

using Trigger = std::function<void(O1WorkFlowControl *, ReportModule *, const QString &)>;

// Selects a report in the data tables. A new value needs a case in both trigger() and apiTypeOf().
enum class Report { VMInfo, DataCollection, ResourceUsage, ConfigError, TemplateConfigError, ConfigStatus };

// The time stamp differs on each run, so it is taken out before a body is compared as a whole. The
// parameter is a copy; the caller's body keeps its stamp.
QJsonObject reportWithoutTimestamp(QJsonObject body)
{
    body.remove(QStringLiteral("apiTimestamp"));
    return body;
}

}  // namespace

// The data tables store these types in QVariant, which needs the declaration. It has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Report)
Q_DECLARE_METATYPE(Trigger)

// The reports of the workflow against the development control server over TLS on
// 127.0.0.1: the bodies the server receives, where they go and what each outcome tells
// the module.
class TstWorkflowReports : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<ReportModule> m_module;
    // Not an owning pointer: cleanup() destroys the module the workflow was created on and then
    // only clears this.
    O1WorkFlowControl *m_workflow = nullptr;

    // Takes the path without a leading slash, because the base URL brings it: patches/v1/ arrives
    // at the server as /patches/v1/.
    QString endpoint(const QString &path) const { return m_server->baseUrl().toString() + path; }

    // The last body of that request the server received, and the path it went to.
    QJsonObject lastBody(const QString &apiType, QString *path = nullptr) const
    {
        // The journal keeps the request body as text, so it is parsed again here. With several
        // requests of one type only the latest counts.
        const QList<QJsonObject> entries = m_server->journalFor(apiType);
        // Without a request the result is an empty object and path stays untouched, so the
        // caller's comparison fails instead of last() being called on an empty list.
        if (entries.isEmpty())
            return {};
        if (path)
            *path = entries.last().value(QStringLiteral("path")).toString();
        return QJsonDocument::fromJson(entries.last().value(QStringLiteral("body")).toString().toUtf8()).object();
    }

    // A reporter lives as a child of the workflow, subclasses included, and is gone only when its
    // object is destroyed. This is also true before anything was started, so on its own it does
    // not prove that a report was sent.
    bool reportersGone() const { return m_workflow->findChildren<O1OneShotReporter *>().isEmpty(); }

    // Calls the workflow's slots directly with fixed arguments. The expected bodies in
    // reportBodies_data() and the payload in reporterOutcomes_data() repeat these values, so both
    // sides have to change together.
    void trigger(Report report)
    {
        switch (report) {
        case Report::VMInfo:
            m_workflow->onUpdateVMInfoToControl(QStringLiteral("IP_ADDRESS_CHANGE"));
            break;
        case Report::DataCollection:
            m_workflow->onReportDataCollection({{QStringLiteral("cpu"), 12}}, QStringLiteral("systemInfo"));
            break;
        case Report::ResourceUsage:
            m_workflow->onUpdateResourceReportNoSamples();
            break;
        case Report::ConfigError:
            m_workflow->onUpdateConfigErrorToControl(QStringLiteral("domain join failed"));
            break;
        case Report::TemplateConfigError:
            m_workflow->onUpdateTemplateConfigErrorToControl(QStringLiteral("sysprep failed"));
            break;
        case Report::ConfigStatus:
            m_workflow->onUpdateConfigStatusToControl(QStringLiteral("DOMAIN_JOIN"), QStringLiteral("FAILED"),
                                                      QStringLiteral("join"), QStringLiteral("access denied"));
            break;
        }
    }

    // The name under which the server picks the scripted reply and files the request in its
    // journal; the body carries the same text as agentAPIType.
    static QString apiTypeOf(Report report)
    {
        switch (report) {
        case Report::VMInfo:
            return QStringLiteral("AgentAPIUpdateInformation");
        case Report::DataCollection:
            return QStringLiteral("AgentAPIDataCollection");
        case Report::ResourceUsage:
            return QStringLiteral("AgentAPIUpdateResourceUsage");
        case Report::ConfigError:
            return QStringLiteral("AgentAPIConfigErrorInfo");
        case Report::TemplateConfigError:
            return QStringLiteral("AgentAPITemplateConfigErrorInfo");
        case Report::ConfigStatus:
            return QStringLiteral("AgentAPIConfigStatus");
        }
        // Reached only with a value outside the enumeration. Without a default label the compiler
        // can still warn about an enumerator that has no case.
        return {};
    }

private Q_SLOTS:
    // The module keeps the accepted template digest in the settings store, whose vault
    // needs the providers the module would load at its start.
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    // Qt Test calls this before each test function and each data row, so endpoints, registry
    // values and digests from one row never reach the next. A failed check here keeps the test
    // itself from running.
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // Both directories, for the vault and for the settings store, are made before the vault is
        // opened.
        QVERIFY(QDir().mkpath(O1Path::instance()->getSecVaultRealPath()));
        QVERIFY(QDir().mkpath(QFileInfo(O1Path::instance()->getUserClientSettingsStorePath()).absolutePath()));
        ModuleHost::openVault();

        vplat::sim::SimHost &host = m_host->host();
        // Three version parts only. A test that wants the fourth writes UBR to the registry
        // itself; without it the reported version is 10.0.22631.
        QVERIFY(host.machine().setOs(kCaption, {10, 0, 22631}, true));
        // Host name and domain together give desk-17.corp.example, the value of kReportFqdn that
        // the bodies are compared with.
        QVERIFY(host.machine().setHostName(QStringLiteral("desk-17"), QStringLiteral("corp.example")));
        QVERIFY(host.machine().setBootTime(kBootMs));
        const QJsonObject interface = simulatedNetworkCard(kReportMac, QStringLiteral("10.0.0.5"));
        // The network card reaches the code through the state file of NetworkFacts; its MAC
        // address turns up in the VM-information body.
        QVERIFY(vplat::Host::instance().state().write(vplat::NetworkFacts::fileName(),
                                                      {{QStringLiteral("interfaces"), QJsonArray{interface}}}));

        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        // Taken from the server that is already running. Setting both parts in each init() also
        // undoes the redirection that tlsFailure() makes to its own server.
        setControlBaseUrl(m_server->baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));

        // The module is never initialised, so the keys and the address a report reads are filled
        // in by hand, before the workflow is created on it.
        m_module = std::make_unique<ReportModule>();
        m_module->m_vmRegKey = kReportVmKey;
        m_module->m_templateRegKey = kReportTemplateKey;
        m_module->m_ipAddress = QStringLiteral("10.0.0.5");
        m_workflow = new O1WorkFlowControl(m_module.get());
    }

    void cleanup()
    {
        // The module goes first, then the server, then the simulated host, the reverse of init(),
        // so that nothing outlives what it works with.
        m_module.reset();
        m_workflow = nullptr;
        m_server.reset();
        m_host.reset();
    }

    // An empty endpointKey means that no service endpoint is registered and the report is expected
    // at the API URL. The time stamp is missing from the expected bodies because it is checked
    // separately.
    void reportBodies_data()
    {
        QTest::addColumn<Report>("report");
        QTest::addColumn<QString>("endpointKey");
        QTest::addColumn<QString>("endpointPath");
        QTest::addColumn<QJsonObject>("expected");

        // The 10.0.22631 of init() followed by the update build number 3447 that reportBodies()
        // writes to the registry.
        const QString osVersion = QStringLiteral("10.0.22631.3447");
        QTest::newRow("VM information")
            << Report::VMInfo << QString() << QString()
            << QJsonObject{{"agentAPIType", "AgentAPIUpdateInformation"}, {"vmRegKey", kReportVmKey},
                           {"hostName", kReportFqdn}, {"ipAddress", "10.0.0.5"}, {"macAddress", kReportMac},
                           {"osVersion", osVersion}, {"osDescription", kCaption},
                           {"osLastBootUpTimeStamp", kBootMs}, {"agentVersion", getAgentVersion()},
                           {"updateVmInfoReason", "IP_ADDRESS_CHANGE"}};
        QTest::newRow("data collection")
            << Report::DataCollection << QStringLiteral("genericData") << QStringLiteral("dcs/v1/") + kPresignedQuery
            << QJsonObject{{"agentAPIType", "AgentAPIDataCollection"}, {"dataPayload", QJsonObject{{"cpu", 12}}},
                           {"vmRegKey", kReportVmKey}, {"dataType", "systemInfo"}};
        // The loads are read from texts: "85" becomes the number 85, while "n/a" is no number and
        // becomes 0. The body has no sample arrays, although the module holds a CPU sample.
        QTest::newRow("resource usage, endpoint")
            << Report::ResourceUsage << QStringLiteral("rusageData") << QStringLiteral("rusage/v1/post") + kPresignedQuery
            << QJsonObject{{"agentAPIType", "AgentAPIUpdateResourceUsage"}, {"vmRegKey", kReportVmKey},
                           {"memoryLoad", 85}, {"cpuLoad", 0}};
        QTest::newRow("resource usage, API URL")
            << Report::ResourceUsage << QString() << QString()
            << QJsonObject{{"agentAPIType", "AgentAPIUpdateResourceUsage"}, {"vmRegKey", kReportVmKey},
                           {"memoryLoad", 85}, {"cpuLoad", 0}};
        QTest::newRow("configuration error")
            << Report::ConfigError << QString() << QString()
            << QJsonObject{{"agentAPIType", "AgentAPIConfigErrorInfo"}, {"vmRegKey", kReportVmKey},
                           {"errorInfo", "domain join failed"}};
        // This report identifies itself by the template key; the body has no vmRegKey.
        QTest::newRow("template configuration error")
            << Report::TemplateConfigError << QString() << QString()
            << QJsonObject{{"agentAPIType", "AgentAPITemplateConfigErrorInfo"}, {"templateRegKey", kReportTemplateKey},
                           {"errorInfo", "sysprep failed"}};
        QTest::newRow("configuration status")
            << Report::ConfigStatus << QString() << QString()
            << QJsonObject{{"agentAPIType", "AgentAPIConfigStatus"}, {"vmRegKey", kReportVmKey},
                           {"configType", "DOMAIN_JOIN"}, {"operationStatus", "FAILED"},
                           {"operationDetail", "join"}, {"statusInfo", "access denied"}};
    }

    // Each report reaches the server with its body and at its endpoint, or at the API URL
    // when it has none; the time stamp is a text of digits. Neither the body, nor the
    // reply, nor a presigned endpoint gives a secret away in the log.
    void reportBodies()
    {
        QFETCH(Report, report);
        QFETCH(QString, endpointKey);
        QFETCH(QString, endpointPath);
        QFETCH(QJsonObject, expected);
        QVERIFY(m_host->host().registry().setValue(kCurrentVersionKey, QStringLiteral("UBR"),
                                                   {vplat::RegDword, QVariant(quint32(3447))}));
        // Texts on purpose, one numeric and one not, to show how the report turns them into
        // numbers.
        m_module->m_resourceUsageReport = {{QStringLiteral("MEMORY_LOAD"), QStringLiteral("85")},
                                           {QStringLiteral("CPU_LOAD"), QStringLiteral("n/a")}};
        // Present so that the exact comparison of the body proves that
        // onUpdateResourceReportNoSamples() leaves samples out.
        m_module->m_cpuSamples = {{1000, 12}};
        if (!endpointKey.isEmpty())
            m_module->m_serviceEndpoints.insert(endpointKey, endpoint(endpointPath));
        // The reply carries the VM key and a token, so the log check below covers the text of the
        // reply too, not just the request.
        m_server->setReply(apiTypeOf(report), devcontrol::ReplyScript::successReply(
                                                  {{"vmRegKey", kReportVmKey}, {"bprtToken", kReplyToken}}));

        // Has to exist before the trigger, since sending the request may already write log lines.
        LogCapture log;
        trigger(report);
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        QString path;
        const QJsonObject body = lastBody(apiTypeOf(report), &path);
        // toString() gives an empty text for a JSON number, so a time stamp sent as a number fails
        // here, as does a missing body. The log is printed to help find the cause.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13}$"))
                     .match(body.value(QStringLiteral("apiTimestamp")).toString())
                     .hasMatch(),
                 qPrintable(log.allText()));
        QCOMPARE(reportWithoutTimestamp(body), expected);
        // The journal records path and query without scheme and host, so the expected endpoint is
        // cut to the same form. For data collection the data type systemInfo is added to the end
        // of the endpoint; the other reports use the endpoint as it stands.
        const QString expectedPath =
            endpointKey.isEmpty()
                ? QUrl(getControlUrl()).path()
                : QUrl(endpoint(endpointPath)
                       + (report == Report::DataCollection ? QStringLiteral("systemInfo") : QString()))
                      .toString(QUrl::RemoveScheme | QUrl::RemoveAuthority);
        QCOMPARE(path, expectedPath);
        // The configuration reports are answered to their own handler, never to a
        // registration step.
        QVERIFY(!log.contains(QStringLiteral("Invalid workflow state")));
        for (const QString &secret : {kReportVmKey, kReplyToken, kSignature})
            QVERIFY2(!log.allText().contains(secret), qPrintable(log.allText()));
    }

    // The full resource report, with samples. No endpoint is registered, so it goes to the API
    // URL.
    void resourceSamples()
    {
        m_module->m_resourceUsageReport = {{QStringLiteral("CPU_LOAD"), QStringLiteral("7")}};
        // Each pair is a time and a load. They are written here with the later one first, while
        // the body must list them by rising time: 1000 with 12, then 2000 with 15.
        m_module->m_cpuSamples = {{2000, 15}, {1000, 12}};
        m_workflow->onUpdateResourceReport();
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        const QJsonObject body = lastBody(QStringLiteral("AgentAPIUpdateResourceUsage"));
        QCOMPARE(body.value(QStringLiteral("cpuLoad")), QJsonValue(7));
        // MEMORY_LOAD is absent from the usage report and is sent as 0 rather than left out.
        QCOMPARE(body.value(QStringLiteral("memoryLoad")), QJsonValue(0));
        // Within a sample the load is a text and the time stamp a number, unlike the top-level
        // cpuLoad, which is a number.
        const QJsonArray cpu{QJsonObject{{"cpuLoad", "12"}, {"timeStamp", 1000}},
                             QJsonObject{{"cpuLoad", "15"}, {"timeStamp", 2000}}};
        QCOMPARE(body.value(QStringLiteral("cpuSamples")).toArray(), cpu);
        // Without memory samples the key is still there with an empty array; a missing key would
        // read as undefined and fail.
        QCOMPARE(body.value(QStringLiteral("memorySamples")), QJsonValue(QJsonArray()));
    }

    void informationHostAndVersion_data()
    {
        QTest::addColumn<QString>("templateFqdn");
        QTest::addColumn<QVariant>("ubr");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("osVersion");

        // An invalid QVariant stands for a registry without UBR, so the version keeps three parts.
        // The name equals the template's, and the expected hostName is an empty text, not a
        // missing key.
        QTest::newRow("clone under the template's name") << kReportFqdn << QVariant() << QString() << "10.0.22631";
        // The template name in capitals does not match, so the comparison is case-sensitive and
        // the host name is sent. The build number gives 10.0.22631.2031.
        QTest::newRow("name differing in case") << kReportFqdn.toUpper() << QVariant(quint32(2031)) << kReportFqdn
                                                << "10.0.22631.2031";
        // A build number of 0 is still appended, giving 10.0.22631.0: its presence decides, not
        // its value. An empty template name suppresses nothing.
        QTest::newRow("no template name") << QString() << QVariant(quint32(0)) << kReportFqdn << "10.0.22631.0";
    }

    // The host name is left out only when it is exactly the template's; the update build
    // number is appended when the registry has one.
    void informationHostAndVersion()
    {
        QFETCH(QString, templateFqdn);
        QFETCH(QVariant, ubr);
        QFETCH(QString, hostName);
        QFETCH(QString, osVersion);
        // Rows without a value write nothing, and the fresh host from init() has none left over
        // from an earlier row.
        if (ubr.isValid())
            QVERIFY(m_host->host().registry().setValue(kCurrentVersionKey, QStringLiteral("UBR"),
                                                       {vplat::RegDword, ubr}));
        m_module->m_templateFQDN = templateFqdn;
        // The body is formed directly from the module's state; no server or reporter takes part,
        // so the template name has to be set first.
        AgentAPIUpdateInformationRequest request(m_module.get());
        const QJsonObject body = request.formRequest();
        QCOMPARE(body.value(QStringLiteral("hostName")), QJsonValue(hostName));
        QCOMPARE(body.value(QStringLiteral("osVersion")), QJsonValue(osVersion));
    }

    // Each row pairs one scripted reply with the exact signals it must cause. The VM-information
    // rows all begin with sendSystemInfoDataToDCS, whatever the reply, so that signal says nothing
    // about success.
    void reporterOutcomes_data()
    {
        QTest::addColumn<Report>("report");
        QTest::addColumn<QJsonValue>("reply");
        QTest::addColumn<QStringList>("events");

        const QJsonObject dropped{{"drop", true}};
        const QJsonObject unauthorized{{"httpStatus", 401}};
        const QJsonObject throttled{{"httpStatus", 429}, {"retryAfter", 30}};
        // The payload that trigger() passes for data collection, in the form SignalLog writes it.
        const QString failedPayload = QStringLiteral("dataCollectionSentFailed systemInfo {\"cpu\":12}");

        // The failure status of the reply is not looked at: the workflow still hands on the
        // endpoints it found, here none, as {}.
        QTest::newRow("VM info reply")
            << Report::VMInfo
            << QJsonValue(devcontrol::ReplyScript::failureReply("E1", "ignored"))
            << QStringList{"sendSystemInfoDataToDCS", "handleUpdateInfoResponse {}", "updateServiceEndpoints {}"};
        // Only service-endpoints is taken out of the reply, without the status around it, and both
        // signals get the same text.
        QTest::newRow("VM info reply with endpoints")
            << Report::VMInfo
            << QJsonValue(devcontrol::ReplyScript::successReply({{"service-endpoints", QJsonArray{}}}))
            << QStringList{"sendSystemInfoDataToDCS", "handleUpdateInfoResponse {\"service-endpoints\":[]}",
                           "updateServiceEndpoints {\"service-endpoints\":[]}"};
        // An empty body counts as a reply without endpoints, not as an error, so it causes no
        // retry.
        QTest::newRow("VM info empty body")
            << Report::VMInfo << QJsonValue(QJsonObject{{"rawBody", ""}})
            << QStringList{"sendSystemInfoDataToDCS", "handleUpdateInfoResponse {}", "updateServiceEndpoints {}"};
        // Of the outcomes in this table, only a network error makes the VM-information report ask
        // for a retry; 401 and 429 do not.
        QTest::newRow("VM info network error") << Report::VMInfo << QJsonValue(dropped)
                                               << QStringList{"sendSystemInfoDataToDCS", "controlCommNetworkError",
                                                              "retryVMUpdateInfo"};
        QTest::newRow("VM info 401") << Report::VMInfo << QJsonValue(unauthorized)
                                     << QStringList{"sendSystemInfoDataToDCS", "endpointAuthenticationError"};
        QTest::newRow("VM info 429") << Report::VMInfo << QJsonValue(throttled)
                                     << QStringList{"sendSystemInfoDataToDCS"};
        // A successful reply without a frequency is reported as 0.
        QTest::newRow("data collection, no frequency")
            << Report::DataCollection << QJsonValue(devcontrol::ReplyScript::successReply())
            << QStringList{"handleResponseForDataCollection systemInfo 0"};
        QJsonObject withFrequency = devcontrol::ReplyScript::successReply();
        withFrequency.insert("frequency", 3600);
        QTest::newRow("data collection, frequency") << Report::DataCollection << QJsonValue(withFrequency)
                                                    << QStringList{"handleResponseForDataCollection systemInfo 3600"};
        QJsonObject wideFrequency = devcontrol::ReplyScript::successReply();
        // This is 2 to the power of 32, one more than 32 bits can hold. The result has to be
        // limited to 2147483647; keeping only the low 32 bits would give 0, the same as no
        // frequency.
        wideFrequency.insert("frequency", 4294967296.0);
        QTest::newRow("data collection, frequency beyond int")
            << Report::DataCollection << QJsonValue(wideFrequency)
            << QStringList{"handleResponseForDataCollection systemInfo 2147483647"};
        // The earlier row holds its own copy, so changing the object here affects only the next
        // row. The lower-case status is not accepted, and the frequency in the reply is then
        // ignored.
        withFrequency.insert("status", "success");
        QTest::newRow("data collection, status not exactly Success")
            << Report::DataCollection << QJsonValue(withFrequency) << QStringList{};
        // After the network error the unsent payload is handed back to the listeners. With 401, in
        // the next row, it is not.
        QTest::newRow("data collection network error")
            << Report::DataCollection << QJsonValue(dropped) << QStringList{"controlCommNetworkError", failedPayload};
        QTest::newRow("data collection 401") << Report::DataCollection << QJsonValue(unauthorized)
                                             << QStringList{"endpointAuthenticationError"};
        QTest::newRow("resource network error") << Report::ResourceUsage << QJsonValue(dropped)
                                                << QStringList{"controlCommNetworkError"};
        QTest::newRow("resource 429") << Report::ResourceUsage << QJsonValue(throttled) << QStringList{};
        // An answered configuration report raises no signal at all; its failures below raise only
        // the general error signals.
        QTest::newRow("configuration error reply") << Report::ConfigError
                                                   << QJsonValue(devcontrol::ReplyScript::successReply())
                                                   << QStringList{};
        QTest::newRow("configuration error, network error") << Report::ConfigError << QJsonValue(dropped)
                                                            << QStringList{"controlCommNetworkError"};
        QTest::newRow("configuration status 401") << Report::ConfigStatus << QJsonValue(unauthorized)
                                                  << QStringList{"endpointAuthenticationError"};
    }

    // Every outcome ends the reporter; what it tells the workflow depends on the report.
    void reporterOutcomes()
    {
        QFETCH(Report, report);
        QFETCH(QJsonValue, reply);
        QFETCH(QStringList, events);
        // Registered for each row, though only data collection needs it: without the endpoint that
        // report would be dropped before sending.
        m_module->m_serviceEndpoints.insert(QStringLiteral("genericData"), endpoint(QStringLiteral("dcs/v1/")));
        m_server->setReply(apiTypeOf(report), reply);
        SignalLog signalLog(m_workflow);
        LogCapture log;
        trigger(report);
        // Proves that a reporter was started, as reportersGone() would also hold if none had been.
        // The reply cannot end it yet, because the event loop has not run since the trigger.
        QCOMPARE(int(m_workflow->findChildren<O1OneShotReporter *>().size()), 1);
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        // Delivers what is still queued when the reporter disappears, so a late signal is in the
        // list before it is compared.
        QCoreApplication::processEvents();
        QCOMPARE(signalLog.events, events);
        QVERIFY(!log.contains(QStringLiteral("Invalid workflow state")));
        // A 429 adds no signal, so the log line is the evidence that the waiting time of the reply
        // was noticed.
        if (reply.toObject().value(QStringLiteral("httpStatus")).toInt() == 429)
            QVERIFY(log.contains(QStringLiteral("Retry After time: ")));
    }

    // A server whose certificate is not trusted: the VM-information report asks to be sent
    // again, the others only end.
    void tlsFailure_data()
    {
        QTest::addColumn<Report>("report");
        QTest::addColumn<QStringList>("events");
        // Unlike a dropped connection, the TLS failure raises no controlCommNetworkError; the
        // retry request is the only signal after the first.
        QTest::newRow("VM information") << Report::VMInfo
                                        << QStringList{"sendSystemInfoDataToDCS", "retryVMUpdateInfo"};
        QTest::newRow("resource usage") << Report::ResourceUsage << QStringList{};
    }

    void tlsFailure()
    {
        QFETCH(Report, report);
        QFETCH(QStringList, events);
        // Started directly rather than through startTrustedControlServer(), so its certificate is
        // not trusted. The base URL is switched before the trigger, so the report goes to this
        // server.
        devcontrol::DevControlServer untrusted;
        QVERIFY(untrusted.start());
        setControlBaseUrl(untrusted.baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
        SignalLog signalLog(m_workflow);
        LogCapture log;
        trigger(report);
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        // Waited for separately, because the line need not be in the log yet when the reporter is
        // gone.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("SSL error was encountered")), kReportWait);
        // One more request through the workflow's own network manager gives a late signal the
        // chance to show up before the lists are compared.
        QVERIFY(postSentinel(m_workflow->networkAccessManager()));
        QCOMPARE(signalLog.events, events);
        // Compares two truth values, so it also checks that the retry line is absent for the
        // resource report.
        QCOMPARE(log.contains(QStringLiteral("SSL error, retry for update info")), report == Report::VMInfo);
    }

    // A failure that needs authentication is not retried; the stack reports it as 204.
    void vmInfoAuthenticationRequired()
    {
        // The reporter's error handler is called by hand without any request being made, which is
        // why the list lacks sendSystemInfoDataToDCS.
        SignalLog signalLog(m_workflow);
        // Made as a child of the workflow, where reportersGone() can find it. The test does not
        // delete it; the reporter has to remove itself after the error.
        auto *reporter = new O1UpdateVMInfo(m_workflow);
        reporter->onNetworkError(QNetworkReply::AuthenticationRequiredError, QStringLiteral("auth required"));
        // A second error after the end must have no effect; a network error of this kind would
        // otherwise add another signal and a retry. The call relies on the reporter being
        // destroyed later from the event loop, not inside the first call.
        reporter->onNetworkError(QNetworkReply::RemoteHostClosedError, QStringLiteral("ignored, already ended"));
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        QCOMPARE(signalLog.events, QStringList{QStringLiteral("controlCommNetworkError")});
    }

    // Each trigger gets the workflow, the module and the path of a pending-patches file, and
    // prepares the one condition that makes its report impossible.
    void droppedReports_data()
    {
        QTest::addColumn<Trigger>("trigger");
        QTest::addColumn<QString>("logged");
        QTest::newRow("data collection without endpoint")
            << Trigger(
                   [](O1WorkFlowControl *workflow, ReportModule *, const QString &) {
                       workflow->onReportDataCollection({}, QStringLiteral("systemInfo"));
                   })
            << "Did not receive service endpoint for Data collection, It will not be sent";
        QTest::newRow("patches without endpoint")
            << Trigger(
                   [](O1WorkFlowControl *workflow, ReportModule *, const QString &file) {
                       workflow->onSendPendingPatchesInfo(file);
                   })
            << "Did not receive service endpoint for Patches info, It will not be sent";
        QTest::newRow("patch file not an array")
            << Trigger(
                   [](O1WorkFlowControl *workflow, ReportModule *module, const QString &file) {
                       // With an endpoint registered the report gets past that check, so the
                       // unreadable file is what stops it. Nothing should ever connect to this
                       // address.
                       module->m_serviceEndpoints.insert(QStringLiteral("patchesData"),
                                                         QStringLiteral("https://127.0.0.1:1/patches"));
                       // Cuts the file to zero bytes: it still exists but no longer holds a JSON
                       // array.
                       QFile(file).resize(0);
                       workflow->onSendPendingPatchesInfo(file);
                   })
            << "Could not read patch info, AgentAPIPatchesInfo will not be sent";
        QTest::newRow("VM information while forbidden")
            << Trigger(
                   [](O1WorkFlowControl *workflow, ReportModule *module, const QString &) {
                       // The ban takes effect before anything is announced: not even
                       // sendSystemInfoDataToDCS is raised, as the test expects an empty signal
                       // list.
                       module->m_vmInfoReportingAllowed = false;
                       workflow->onUpdateVMInfoToControl(QStringLiteral("VM_REBOOT"));
                   })
            << "Can not send updateinfo, stop on failure enabled for vlCustomStartup script";
    }

    // A report without its endpoint or its data is dropped with its line; nothing is posted.
    void droppedReports()
    {
        QFETCH(Trigger, trigger);
        QFETCH(QString, logged);
        const QString file = m_host->root() + QStringLiteral("/pending.json");
        // A valid array, so the file is not the reason for dropping a report unless the row spoils
        // it itself.
        QVERIFY(writeFile(file, "[{\"rebootRequired\":true}]"));
        SignalLog signalLog(m_workflow);
        LogCapture log;
        trigger(m_workflow, m_module.get(), file);
        // Checked right after the trigger without waiting: the decision to drop a report falls
        // within the slot call, and no reporter is created.
        QVERIFY(log.contains(logged));
        QVERIFY(reportersGone());
        // An absent request cannot be waited for. The sentinel is sent after the trigger instead,
        // and the journal must then hold that single request and nothing else.
        QVERIFY(postSentinel(m_workflow->networkAccessManager()));
        QCOMPARE(m_server->journal().size(), 1);
        QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPISentinel")).size(), 1);
        QCOMPARE(signalLog.events, QStringList());
        // A dropped report must leave the pending-patches file on disk, even the emptied one.
        QVERIFY(QFile::exists(file));
    }

    // fileKept is the expected state after the reporter has ended: the file is removed after a
    // successful answer and kept after a network error or a 401.
    void pendingPatches_data()
    {
        QTest::addColumn<QJsonValue>("reply");
        QTest::addColumn<bool>("fileKept");
        QTest::newRow("answered") << QJsonValue(devcontrol::ReplyScript::successReply()) << false;
        QTest::newRow("network error") << QJsonValue(QJsonObject{{"drop", true}}) << true;
        QTest::newRow("401") << QJsonValue(QJsonObject{{"httpStatus", 401}}) << true;
    }

    // The pending-patches file goes only once the server answered, so a failed send keeps
    // it for the next one. The presigned endpoint is logged without its query.
    void pendingPatches()
    {
        QFETCH(QJsonValue, reply);
        QFETCH(bool, fileKept);
        m_server->setReply(QStringLiteral("AgentAPIPatchesInfo"), reply);
        m_module->m_serviceEndpoints.insert(QStringLiteral("patchesData"),
                                            endpoint(QStringLiteral("patches/v1/") + kPresignedQuery));
        const QString file = m_host->root() + QStringLiteral("/pending.json");
        // Two details are planted here: wsusEnabled is a text instead of a boolean, and a second
        // element follows the first. The expected body below shows what becomes of them.
        QVERIFY(writeFile(file, R"([{"lastPatchAppliedDate":"2024-05-01","patchDetails":[{"kb":"KB5036893"}],)"
                                R"("rebootRequired":true,"wsusEnabled":"yes"},{"ignored":1}])"));
        LogCapture log;
        m_workflow->onSendPendingPatchesInfo(file);
        // Sending alone must not remove the file; at this point the event loop has not run and no
        // answer can have been handled.
        QVERIFY(QFile::exists(file));
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        QCOMPARE(QFile::exists(file), fileKept);
        QString path;
        const QJsonObject body = lastBody(QStringLiteral("AgentAPIPatchesInfo"), &path);
        // The server must receive the query, as a presigned endpoint is useless without it, while
        // the log check below allows only the part before it.
        QCOMPARE(path, QStringLiteral("/patches/v1/") + kPresignedQuery);
        QVERIFY(log.contains(endpoint(QStringLiteral("patches/v1/"))));
        QVERIFY2(!log.allText().contains(kSignature), qPrintable(log.allText()));
        // Only the first array element is sent, and the text "yes" is not a boolean, so
        // wsusEnabled becomes false.
        const QJsonObject patchInfo{{"lastPatchAppliedDate", "2024-05-01"},
                                    {"patchDetails", QJsonArray{QJsonObject{{"kb", "KB5036893"}}}},
                                    {"rebootRequired", true},
                                    {"wsusEnabled", false}};
        QCOMPARE(reportWithoutTimestamp(body), (QJsonObject{{"agentAPIType", "AgentAPIPatchesInfo"},
                                                      {"patchInfoType", "PENDING"},
                                                      {"vmRegKey", kReportVmKey},
                                                      {"patchInfo", patchInfo}}));
    }

    // The data-collection body names the desktop only when the module knows it.
    void dataCollectionObjectId()
    {
        // reportBodies() leaves this unset, and its exact comparison shows that objectId is then
        // missing from the body.
        m_module->m_desktopId = 4711;
        // The type apps is sent to the perfData endpoint, while systemInfo uses genericData. Here
        // the last path segment is replaced: perf/v1/post becomes /perf/v1/dataType/apps.
        m_module->m_serviceEndpoints.insert(QStringLiteral("perfData"), endpoint(QStringLiteral("perf/v1/post")));
        m_workflow->onReportDataCollection({}, QStringLiteral("apps"));
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
        QString path;
        const QJsonObject body = lastBody(QStringLiteral("AgentAPIDataCollection"), &path);
        QCOMPARE(body.value(QStringLiteral("objectId")), QJsonValue(4711));
        QCOMPARE(path, QStringLiteral("/perf/v1/dataType/apps"));
    }

    // Unchanged template information is posted until the server accepts it, then no
    // more, also by a new workflow of the same module; the digest leaves the time stamp out.
    // Statuses raised together go out one at a time in their order: the second only once
    // the first, answered late, has its answer.
    void configStatusesInOrder()
    {
        // Holds back the first answer for 400 ms, which makes visible whether the second status
        // waits for it.
        m_server->setReply(QStringLiteral("AgentAPIConfigStatus"), QJsonArray{QJsonObject{{"delayMs", 400}}, QJsonObject()});
        QStringList raised;
        // The loop never returns to the event loop, so the three statuses are raised before any
        // answer can be handled. The step name travels as operationDetail and identifies each
        // request later.
        for (const char *step : {"first", "second", "third"}) {
            raised << QString::fromLatin1(step);
            m_workflow->onUpdateConfigStatusToControl(QStringLiteral("StartUpScript"), QStringLiteral("SUCCEEDED"),
                                                      raised.last(), QString());
        }
        // Waits for the third request first: reporters are sent one after another, so a moment
        // without any reporter need not mean that the queue is empty.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->journalFor(QStringLiteral("AgentAPIConfigStatus")).size(), 3, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), 20000);
        const QList<QJsonObject> sent = m_server->journalFor(QStringLiteral("AgentAPIConfigStatus"));
        QStringList order;
        for (const QJsonObject &entry : sent) {
            order << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8())
                         .object()
                         .value(QStringLiteral("operationDetail"))
                         .toString();
        }
        QCOMPARE(order, raised);
        // Reads the journal's time stamps with milliseconds, without which a gap of 400 ms could
        // not be measured.
        const auto timeOf = [&sent](int i) {
            return QDateTime::fromString(sent.at(i).value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        };
        // Had the second status gone out at once, the gap would be close to zero. The order of the
        // requests alone would not show that it waited for the answer.
        QVERIFY2(timeOf(0).msecsTo(timeOf(1)) >= 400, qPrintable(QString::number(timeOf(0).msecsTo(timeOf(1)))));
    }

    // Posts the template information until one answer is accepted, then checks that the stored
    // digest stops further posts, even from a new workflow.
    void templateInformationDigest()
    {
        // One reply per round: a failure, then a status in lower case, which is not accepted
        // either, and last the proper success.
        m_server->setReply(QStringLiteral("AgentAPIUpdateTemplateInfo"),
                           QJsonArray{devcontrol::ReplyScript::failureReply("E7", "busy"),
                                      QJsonObject{{"status", "success"}},
                                      devcontrol::ReplyScript::successReply()});
        const auto posts = [this] { return m_server->journalFor(QStringLiteral("AgentAPIUpdateTemplateInfo")).size(); };
        for (int round = 1; round <= 3; ++round) {
            m_workflow->onUpdateTemplateInformation();
            QTRY_VERIFY_WITH_TIMEOUT(reportersGone(), kReportWait);
            QCOMPARE(int(posts()), round);
            // After rounds 1 and 2 the digest must still be empty; that is what makes the next
            // round post the same information again.
            if (round < 3)
                QCOMPARE(m_module->templateLastInfoHash(), QString());
        }
        const QJsonObject body = lastBody(QStringLiteral("AgentAPIUpdateTemplateInfo"));
        QCOMPARE(reportWithoutTimestamp(body),
                 (QJsonObject{{"agentAPIType", "AgentAPIUpdateTemplateInfo"}, {"templateRegKey", kReportTemplateKey},
                              {"hostName", kReportFqdn}, {"ipAddress", "10.0.0.5"}, {"osVersion", "10.0.22631"},
                              {"osDescription", kCaption}, {"agentVersion", getAgentVersion()}}));
        // Repeats the module's calculation: MD5 in hex over the indented JSON without its time
        // stamp. The layout is part of the input, so compact JSON would give another digest;
        // QJsonObject sorts its keys, which keeps the text reproducible.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(QJsonDocument(reportWithoutTimestamp(body)).toJson(QJsonDocument::Indented),
                                     QCryptographicHash::Md5)
                .toHex());
        QCOMPARE(m_module->templateLastInfoHash(), digest);
        // The digest has to be in the settings store as well as in the module's memory.
        QCOMPARE(m_host->storedValue(QStringLiteral("templateLastInfoHash")), digest);

        LogCapture log;
        m_workflow->onUpdateTemplateInformation();
        // The second attempt comes from a new workflow on the same module, showing that the digest
        // belongs to the module and not to the workflow.
        delete m_workflow;
        m_workflow = new O1WorkFlowControl(m_module.get());
        m_workflow->onUpdateTemplateInformation();
        // Sent after both attempts, so a post that should not have happened would be in the
        // journal by now. The count has to stay at 3, with one log line for each skipped attempt.
        QVERIFY(postSentinel(m_workflow->networkAccessManager()));
        QCOMPARE(int(posts()), 3);
        QCOMPARE(log.count(QStringLiteral("Template info hash has NOT changed, not posting the JSON")), 2);
    }
};

// Registers the class under the name workflowreports. The moc include after it is needed because a
// class with Q_OBJECT is defined in this source file.
VELMORA_TEST(TstWorkflowReports, "workflowreports")
#include "tst_workflowreports.moc"
