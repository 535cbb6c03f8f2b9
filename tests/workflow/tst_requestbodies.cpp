/*
 * Forms the JSON bodies of the registration and unregistration requests and compares them with
 * expected ones, key by key and type by type. Before every data row init() builds a fresh
 * simulated host and a module whose members hold known values; a test then adjusts the module or
 * the host, forms a body through formBody() and inspects it. The expected side is put together
 * from shared constants by expectedBody(). Cloud links need one more step: the host must point at
 * a local metadata server and the collectors must have finished before a body is read.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "fakemetadataserver.h"
#include "metadatafixtures.h"
#include "logcapture.h"

#include "controlcomm/agentapiregistermigratedvmwithtokenrequest.h"
#include "controlcomm/agentapiregistertemplaterequest.h"
#include "controlcomm/agentapiregistertemplatewithtokenrequest.h"
#include "controlcomm/agentapiregistervmrequest.h"
#include "controlcomm/agentapiregistervmwithtokenrequest.h"
#include "controlcomm/agentapiunregistertemplaterequest.h"
#include "controlcomm/agentapiunregistervmrequest.h"
#include "controlcomm/vmagentapiregistermigratedvmwithtokenrequest.h"
#include "controlcomm/vmagentapiregistertemplaterequest.h"
#include "controlcomm/vmagentapiregistertemplatewithtokenrequest.h"
#include "controlcomm/vmagentapiregistervmrequest.h"
#include "controlcomm/vmagentapiregistervmwithtokenrequest.h"
#include "vmagentmodule.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/hostconfig.h"
#include "vplat/registry.h"
#include "vplat/wmi.h"
#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

using namespace metadatafixtures;
using namespace vplat;

namespace {

// Real milliseconds, handed to qWaitFor() as they are; kTimeScale does not shorten this wait.
constexpr int kBodyWait = 15000;
// Shrinks the waits that go through vplat's time scale to a hundredth, so that a pause of 5000 ms
// comes to 50 ms.
constexpr double kTimeScale = 0.01;

const QString kBiosUuid = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4B4E32");
const QString kOsCaption = QStringLiteral("Microsoft Windows Server 2022 Datacenter");
const QString kOsVersion = QStringLiteral("10.0.20348");
const QString kFqdn = QStringLiteral("velmora-gold-1.corp.example");
// kCurrentMac and kFreshIp sit on the simulated adapter, while kStoredMac and kModuleIp sit in the
// module's members. The two pairs must stay different: only then does a body show whether it read
// the system or the module's memory.
const QString kCurrentMac = QStringLiteral("00:15:5D:01:02:03");
const QString kStoredMac = QStringLiteral("00:15:5D:AA:BB:CC");
const QString kFreshIp = QStringLiteral("10.20.30.40");
const QString kModuleIp = QStringLiteral("10.0.0.99");
const QString kUser = QStringLiteral("velmora-admin");
const QString kPassword = QStringLiteral("Tr0ub4dor&3-gold");
const QString kToken = QStringLiteral("tok-9f8e7d6c5b4a3921");
const QString kTemplateKey = QStringLiteral("TRK-5a1f0c3e9b7d4c21");
const QString kVmKey = QStringLiteral("VRK-0e4d2b8a6c1f3579");

// The four link keys that selfLinks() looks at. A body that gained a link under another name would
// pass there unnoticed until its key is added here.
const QStringList kLinkKeys{QStringLiteral("selfLink"), QStringLiteral("sourceVMSelfLink"), QStringLiteral("arn"),
                            QStringLiteral("resourceLink")};

// The module with the state the bodies read open to the tests. No initialisation: the
// bodies only read members and ask the system.
class BodyModule : public VMAgentModule {
public:
    using AgentModule::m_authToken;
    using AgentModule::m_awsInstanceInfoThread;
    using AgentModule::m_azureInstanceInfoThread;
    using AgentModule::m_bprtCredentialsKey;
    using AgentModule::m_controlAutoTemplate;
    using AgentModule::m_gcpInstanceInfoThread;
    using AgentModule::m_ipAddress;
    using AgentModule::m_multiUserHost;
    using AgentModule::m_password;
    using AgentModule::m_registerWithToken;
    using AgentModule::m_templateRegKey;
    using AgentModule::m_userName;
    using AgentModule::m_velmoraConfigMgr;
    using AgentModule::m_vmMacAddr;
    using AgentModule::m_vmRegKey;
    using AgentModule::m_vmRegistrationAuthType;
    using VMAgentModule::m_updateAppList;
};

using Factory = std::function<IAgentAPIRequest *(AgentModule *)>;
// One of a workflow's request factories.
using WorkflowFactory = std::function<IAgentAPIRequest *(O1WorkFlowControl *, AgentModule *)>;

// Turns a request class into a Factory value, so that a data table can name the class in a column
// and the test can build it later, when the module of that row exists.
template <typename Request>
Factory factory()
{
    return [](AgentModule *module) -> IAgentAPIRequest * { return new Request(module); };
}

QJsonObject formBody(const Factory &make, AgentModule *module)
{
    // The caller owns the request and drops it as soon as the body is formed.
    std::unique_ptr<IAgentAPIRequest> request(make(module));
    // formRequest() returns the body by value, so it outlives the request that the unique_ptr
    // deletes on return.
    return request->formRequest();
}

// Takes the body by value, so the caller's copy keeps its timestamp for the checks that follow.
// Removing a key that is not there does nothing, so a missing timestamp has to be caught
// separately, as bodies() does.
QJsonObject withoutTimestamp(QJsonObject body)
{
    body.remove(QStringLiteral("apiTimestamp"));
    return body;
}

// Cuts a body down to its cloud links, so that selfLinks() can compare them without caring about
// the other keys.
QJsonObject linkKeysOf(const QJsonObject &body)
{
    QJsonObject links;
    // Presence decides, not content: a link sent as an empty text is kept. The "GCP without zone"
    // row relies on this, since it expects sourceVMSelfLink to be there and empty.
    for (const QString &key : kLinkKeys) {
        if (body.contains(key))
            links.insert(key, body.value(key));
    }
    return links;
}

// QJsonObject keeps its keys sorted, so two equal objects give the same text whatever order they
// were filled in. Compared as text, a failed QCOMPARE can print the JSON itself, and a value of
// another JSON type differs too: "false" in quotes is not false.
QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

}  // namespace

// Needed before addColumn() and QFETCH can carry these types. The macro specialises a Qt template,
// so it must stand outside the unnamed namespace and ahead of the first use.
Q_DECLARE_METATYPE(Factory)
Q_DECLARE_METATYPE(WorkflowFactory)

// The registration and unregistration bodies, formed on a simulated host with a module
// whose members are set as registration leaves them.
class TstRequestBodies : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Only a holder until init() assigns the host of the current row; cleanup() puts it back to
    // this same state.
    sim::SimHost m_host = sim::SimHost::open(QString());
    std::unique_ptr<BodyModule> m_module;

    // Makes m_host the host of this process and sends all three clouds' metadata requests to one
    // address. init() calls it without an address; selfLinks() calls it again once its server runs
    // and has an address to give.
    void installHost(const QString &metadataHost = QString())
    {
        m_host.installInThisProcess();
        // The configuration is read only after the simulated host is installed, changed as a copy
        // and installed again. Read any earlier, it would describe the host that was there before,
        // and installing it would put that one back.
        HostConfig config = Host::instance().config();
        config.timeScale = kTimeScale;
        config.metadataAws = metadataHost;
        config.metadataAzure = metadataHost;
        config.metadataGcp = metadataHost;
        Host::install(config);
        // The scale is held in the host configuration and set here as well; both must get the same
        // value.
        setTimeScale(kTimeScale);
    }

    // Writes a small script as the program and puts a start menu shortcut to it on the host. It
    // reports failure by its result because QVERIFY returns without a value and so cannot be used
    // in a function returning bool; the caller wraps the call in QVERIFY instead.
    bool addStartMenuApp(const QString &name, const QString &program)
    {
        const QString path = m_dir->filePath(program);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n") < 0)
            return false;
        file.close();
        // Adds the owner's execute right to the rights the file already has, rather than replacing
        // them.
        if (!file.setPermissions(file.permissions() | QFileDevice::ExeOwner))
            return false;
        return !m_host.startMenu().addShortcut(name + QStringLiteral(".desktop"), name, path).isEmpty();
    }

    // The common keys with their values on the seeded host.
    static QJsonObject expectedValues()
    {
        return QJsonObject{{QStringLiteral("authUser"), kUser},
                           {QStringLiteral("authPassword"), kPassword},
                           {QStringLiteral("authToken"), kToken},
                           {QStringLiteral("templateRegKey"), kTemplateKey},
                           {QStringLiteral("vmRegKey"), kVmKey},
                           {QStringLiteral("macAddress"), kCurrentMac},
                           {QStringLiteral("vmUUID"), kBiosUuid},
                           {QStringLiteral("hostName"), kFqdn},
                           {QStringLiteral("osVersion"), kOsVersion},
                           {QStringLiteral("osDescription"), kOsCaption},
                           {QStringLiteral("agentVersion"), QStringLiteral("3.8.1(2298)")},
                           {QStringLiteral("multiUser"), QStringLiteral("false")}};
    }

    // The expected body: the named common keys, then the row's own values.
    static QJsonObject expectedBody(const QString &apiType, const QStringList &commonKeys,
                                    const QJsonObject &own = {})
    {
        // A common key must be one that expectedValues() knows. For an unknown key value() gives
        // an undefined value, and inserting that into a QJsonObject leaves the key out, so a
        // misspelt name shows up as a key missing from the expected body.
        const QJsonObject values = expectedValues();
        QJsonObject body{{QStringLiteral("agentAPIType"), apiType}};
        for (const QString &key : commonKeys)
            body.insert(key, values.value(key));
        // The row's own values go in last and so replace a common key of the same name.
        for (auto it = own.constBegin(); it != own.constEnd(); ++it)
            body.insert(it.key(), it.value());
        return body;
    }

    // Starts the module's collectors of the clouds named and waits until each has
    // handled all its replies.
    bool collectLinks(const QStringList &clouds)
    {
        // Only the collectors named here are started, and they take the metadata address from the
        // host configuration, so installHost() with the server's address has to come first.
        if (clouds.contains(QStringLiteral("aws")))
            m_module->startAWSInstanceInfoCollector();
        if (clouds.contains(QStringLiteral("azure")))
            m_module->startAzureInstanceInfoCollector();
        if (clouds.contains(QStringLiteral("gcp")))
            m_module->startGCPInstanceInfoCollector();
        // The metadata stand-in answers on this thread, so wait with its events flowing.
        return QTest::qWaitFor(
            [this] {
                for (QThread *thread : {m_module->m_awsInstanceInfoThread, m_module->m_azureInstanceInfoThread,
                                        m_module->m_gcpInstanceInfoThread}) {
                    // A null thread is a collector that was not started and counts as finished.
                    // With no cloud named and no thread present the wait therefore succeeds at
                    // once, as the "no collector" row needs.
                    if (thread && !thread->isFinished())
                        return false;
                }
                return true;
            },
            kBodyWait);
    }

private Q_SLOTS:
    // Runs before each data row, so a row may change the host or the module freely. The order
    // matters: the folder, then the host in it, then its installation in the process, then its
    // seeded facts, and the module last.
    void init()
    {
        m_dir = std::make_unique<TemporaryHostDir>();
        QVERIFY(m_dir->isValid());
        m_host = m_dir->createHost(QStringLiteral("host"));
        QVERIFY(m_host.isValid());
        installHost();
        // The source of vmUUID in the bodies; failedSourcesGiveEmptyTexts() later empties the WMI
        // class to take it away.
        QVERIFY(m_host.apply({{QStringLiteral("machine"), QJsonObject{{QStringLiteral("biosUuid"), kBiosUuid}}}}));
        // The version parts 10, 0 and 20348 must agree with kOsVersion, "10.0.20348", just as the
        // host and domain names set next must join to kFqdn.
        QVERIFY(m_host.machine().setOs(kOsCaption, {10, 0, 20348}, false));
        QVERIFY(m_host.machine().setHostName(QStringLiteral("velmora-gold-1"), QStringLiteral("corp.example")));
        const QJsonArray interfaces{
            QJsonObject{{QStringLiteral("index"), 1}, {QStringLiteral("name"), QStringLiteral("lo")},
                        {QStringLiteral("up"), true}, {QStringLiteral("running"), true},
                        {QStringLiteral("loopback"), true},
                        {QStringLiteral("addresses"),
                         QJsonArray{QJsonObject{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                                {QStringLiteral("prefixLength"), 8}}}}},
            QJsonObject{{QStringLiteral("index"), 2}, {QStringLiteral("name"), QStringLiteral("eth0")},
                        {QStringLiteral("hardwareAddress"), kCurrentMac}, {QStringLiteral("up"), true},
                        {QStringLiteral("running"), true}, {QStringLiteral("loopback"), false},
                        {QStringLiteral("addresses"),
                         QJsonArray{QJsonObject{{QStringLiteral("ip"), kFreshIp},
                                                {QStringLiteral("prefixLength"), 24}}}}}};
        QVERIFY(m_host.apply({{QStringLiteral("network"), QJsonObject{{QStringLiteral("interfaces"), interfaces}}}}));
        // With this value set to 1 the virtual-desktop bodies are expected to report
        // remoteAssistanceSetupStatus as "AllOK" in localMachineSettings; the settings object in
        // bodies_data() depends on it.
        QVERIFY(m_host.registry().setValue(
            QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Remote Assistance"),
            QStringLiteral("fAllowToGetHelp"), RegValue{RegDword, 1u}));

        // Built after the host is installed and seeded, so nothing the module reads can come from
        // an earlier row's host.
        m_module = std::make_unique<BodyModule>();
        m_module->m_userName = kUser;
        m_module->m_password = kPassword;
        m_module->m_authToken = kToken;
        m_module->m_templateRegKey = kTemplateKey;
        m_module->m_vmRegKey = kVmKey;
        m_module->m_vmMacAddr = kStoredMac;
        m_module->m_ipAddress = kModuleIp;
    }

    // Lets go in the reverse of init()'s order: the module that uses the host, the host that lives
    // in the folder, then the folder. Resetting a pointer that init() never filled does nothing,
    // so a half-finished init() needs no special care.
    void cleanup()
    {
        m_module.reset();
        m_host = sim::SimHost::open(QString());
        m_dir.reset();
    }

    // Each row gives a request class, two module flags and the whole expected body. The shared
    // bodies are built once and the rows vary them through join(), so a key added to a shared body
    // reaches every row derived from it.
    void bodies_data()
    {
        QTest::addColumn<Factory>("make");
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<bool>("autoTemplate");
        QTest::addColumn<QJsonObject>("expected");

        const QStringList templateKeys{"macAddress", "vmUUID", "hostName", "osVersion", "osDescription",
                                       "agentVersion", "multiUser"};
        // A plain VM registration names neither the host nor its operating system. The token form
        // below adds osVersion, osDescription and multiUser, but still no hostName.
        const QStringList vmKeys{"templateRegKey", "macAddress", "vmUUID", "agentVersion"};
        const QStringList tokenVmKeys = QStringList{"osVersion", "osDescription", "multiUser"} + vmKeys;
        // Template bodies are expected to carry the address the module holds, and VM bodies the
        // one the adapter has now. Swapping these two objects would make the rows expect the wrong
        // source.
        const QJsonObject moduleIp{{"ipAddress", kModuleIp}};
        const QJsonObject freshIp{{"ipAddress", kFreshIp}};
        const QJsonObject settings{{"localMachineSettings", QJsonObject{{"remoteAssistanceSetupStatus", "AllOK"}}}};
        // Values of b win over those of a, so joining {"multiUser": "true"} to a body that says
        // "false" replaces the text instead of adding a second key. The first argument is a copy,
        // which leaves the shared bodies unchanged for later rows.
        auto join = [](QJsonObject a, const QJsonObject &b) {
            for (auto it = b.constBegin(); it != b.constEnd(); ++it)
                a.insert(it.key(), it.value());
            return a;
        };
        const QJsonObject templateBody =
            expectedBody("AgentAPIRegisterTemplate", QStringList{"authUser", "authPassword"} + templateKeys, moduleIp);
        const QJsonObject tokenTemplateBody = expectedBody(
            "AgentAPIRegisterTemplateWithToken", QStringList{"authToken"} + templateKeys,
            join(moduleIp, {{"domainJoinTemplate", false}}));
        const QJsonObject vmBody = expectedBody("AgentAPIRegisterVM", vmKeys, freshIp);
        const QJsonObject tokenVmBody = expectedBody("AgentAPIRegisterVMWithToken", tokenVmKeys, freshIp);
        const QJsonObject migratedBody = expectedBody("AgentAPIRegisterMigratedVMWithToken", tokenVmKeys, freshIp);

        QTest::newRow("register template") << factory<AgentAPIRegisterTemplateRequest>() << false << false
                                           << templateBody;
        QTest::newRow("register template, multi-user")
            << factory<AgentAPIRegisterTemplateRequest>() << true << false
            << join(templateBody, {{"multiUser", "true"}});
        // The automatic-template flag is on here, yet the expected body has no autoTemplate key:
        // the base request leaves the flag out, and only the virtual-desktop one below sends it.
        QTest::newRow("register template with token")
            << factory<AgentAPIRegisterTemplateWithTokenRequest>() << false << true << tokenTemplateBody;
        QTest::newRow("register VM") << factory<AgentAPIRegisterVMRequest>() << false << false << vmBody;
        QTest::newRow("register VM with token")
            << factory<AgentAPIRegisterVMWithTokenRequest>() << true << false
            << join(tokenVmBody, {{"multiUser", "true"}});
        QTest::newRow("register migrated VM with token")
            << factory<AgentAPIRegisterMigratedVMWithTokenRequest>() << false << false << migratedBody;
        QTest::newRow("unregister template")
            << factory<AgentAPIUnRegisterTemplateRequest>() << false << false
            << expectedBody("AgentAPIUnRegisterTemplate", {"templateRegKey", "macAddress", "vmUUID", "hostName"});
        // The VM names itself by the address it registered with, not by today's adapter.
        QTest::newRow("unregister VM")
            << factory<AgentAPIUnRegisterVMRequest>() << false << false
            << expectedBody("AgentAPIUnRegisterVM", {"vmRegKey", "hostName", "vmUUID"}, {{"macAddress", kStoredMac}});

        QTest::newRow("virtual desktop: register template")
            << factory<VMAgentAPIRegisterTemplateRequest>() << false << false << join(templateBody, settings);
        QTest::newRow("virtual desktop: register template with token, automatic")
            << factory<VMAgentAPIRegisterTemplateWithTokenRequest>() << false << true
            << join(join(tokenTemplateBody, settings), {{"autoTemplate", true}});
        // With the flag off the autoTemplate key is absent; it is not sent as false.
        QTest::newRow("virtual desktop: register template with token, not automatic")
            << factory<VMAgentAPIRegisterTemplateWithTokenRequest>() << false << false
            << join(tokenTemplateBody, settings);
        // Of the bodies in this table only this one carries authType. The row leaves the module's
        // configuration as it was constructed, which gives "AD" and no template join; domainJoin()
        // goes through the other outcomes.
        QTest::newRow("virtual desktop: register VM")
            << factory<VMAgentAPIRegisterVMRequest>() << false << false
            << join(vmBody, {{"authType", "AD"}, {"domainJoinTemplate", false}});
        QTest::newRow("virtual desktop: register VM with token")
            << factory<VMAgentAPIRegisterVMWithTokenRequest>() << false << false << join(tokenVmBody, settings);
        QTest::newRow("virtual desktop: register migrated VM with token")
            << factory<VMAgentAPIRegisterMigratedVMWithTokenRequest>() << false << false
            << join(migratedBody, settings);
    }

    // Every body: its exact keys, each value of its JSON type ("multiUser" a text, the
    // domain-join and automatic-template marks booleans), and the envelope.
    void bodies()
    {
        QFETCH(Factory, make);
        QFETCH(bool, multiUser);
        QFETCH(bool, autoTemplate);
        QFETCH(QJsonObject, expected);
        m_module->m_multiUserHost = multiUser;
        m_module->m_controlAutoTemplate = autoTemplate;
        // A token without the update-apps flag keeps a multi-user template's applications out.
        m_module->m_registerWithToken = true;

        // Must exist before the body is formed, because the checks at the end read what was logged
        // while forming it.
        LogCapture log;
        // The two clock readings enclose the forming of the body, so its timestamp has to fall
        // between them. Both ends are allowed, since all three can land in the same millisecond; a
        // request that pauses only widens the window.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject body = formBody(make, m_module.get());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        // The timestamp changes from run to run, so it is taken out for the exact comparison and
        // checked by itself below: a text of digits only, counting milliseconds since the epoch.
        QCOMPARE(text(withoutTimestamp(body)), text(expected));
        const QJsonValue timestamp = body.value(QStringLiteral("apiTimestamp"));
        QVERIFY(timestamp.isString());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9]+$")).match(timestamp.toString()).hasMatch());
        QVERIFY(timestamp.toString().toLongLong() >= before && timestamp.toString().toLongLong() <= after);
        // The log line and the key must come together or not at all, which also covers the base
        // request that ignores the flag.
        QCOMPARE(log.contains(QStringLiteral("Control auto template registration is set")),
                 body.contains(QStringLiteral("autoTemplate")));
        // Neither the body nor anything the sources log gives a secret away.
        for (const QString &secret : {kTemplateKey, kVmKey, kPassword, kToken})
            QVERIFY2(!log.allText().contains(secret), qPrintable(log.allText()));
    }

    // Each row calls one create method of a workflow and names a key that marks the
    // virtual-desktop form of that body. The calls go through a base class pointer, so the
    // workflow object passed in decides which request comes back.
    void virtualDesktopFactories_data()
    {
        QTest::addColumn<WorkflowFactory>("make");
        QTest::addColumn<QString>("ownKey");

        const auto row = [](const char *name, const WorkflowFactory &make, const char *ownKey) {
            QTest::newRow(name) << make << QString::fromLatin1(ownKey);
        };
        row("register template", [](O1WorkFlowControl *w, AgentModule *m) { return w->createRegisterTemplateRequest(m); },
            "localMachineSettings");
        row("register template with token",
            [](O1WorkFlowControl *w, AgentModule *m) { return w->createRegisterTemplateWithTokenRequest(m); },
            "localMachineSettings");
        row("register VM", [](O1WorkFlowControl *w, AgentModule *m) { return w->createRegisterVMRequest(m); },
            "authType");
        row("register VM with token",
            [](O1WorkFlowControl *w, AgentModule *m) { return w->createRegisterVMWithTokenRequest(m); },
            "localMachineSettings");
        row("register migrated VM with token",
            [](O1WorkFlowControl *w, AgentModule *m) { return w->createRegisterMigratedVMWithTokenRequest(m); },
            "localMachineSettings");
        row("update information",
            [](O1WorkFlowControl *w, AgentModule *m) { return w->createUpdateInformationRequest(m); }, "rebootStatus");
        row("update template information",
            [](O1WorkFlowControl *w, AgentModule *m) { return w->createUpdateTemplateInfoRequest(m); },
            "localMachineSettings");
    }

    // The virtual-desktop workflow hands out the virtual-desktop bodies: each carries a key
    // that the base workflow's body of the same request lacks.
    void virtualDesktopFactories()
    {
        QFETCH(WorkflowFactory, make);
        QFETCH(QString, ownKey);
        VMWorkFlowControl virtualDesktop(m_module.get());
        O1WorkFlowControl base(m_module.get());
        // Binds a workflow to the row's method and so makes a plain Factory that formBody() can
        // use and whose request it deletes. The result refers to make and to the workflow, so it
        // must not outlive this function.
        const auto through = [&make](O1WorkFlowControl *workflow) {
            return Factory([&make, workflow](AgentModule *module) { return make(workflow, module); });
        };
        QVERIFY(formBody(through(&virtualDesktop), m_module.get()).contains(ownKey));
        // The other half of the proof: if the base body had the key as well, finding it above
        // would say nothing about which class was built.
        QVERIFY(!formBody(through(&base), m_module.get()).contains(ownKey));
    }

    // Whatever a source cannot give is sent as an empty text; the key stays.
    void failedSourcesGiveEmptyTexts()
    {
        // Without adapters there is neither an IP nor a MAC address, and without instances of the
        // WMI class there is no UUID. The module still holds kModuleIp and kStoredMac, so the
        // empty texts also show that the body does not fall back on them.
        QVERIFY(m_host.apply({{QStringLiteral("network"), QJsonObject{{QStringLiteral("interfaces"), QJsonArray()}}}}));
        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Win32_ComputerSystemProduct"),
                                          {}));
        LogCapture log;
        const QJsonObject body = formBody(factory<AgentAPIRegisterVMWithTokenRequest>(), m_module.get());
        // The type is checked first because toString() gives an empty text for a missing key too;
        // the comparison alone could not tell a dropped key from an empty one.
        for (const char *key : {"ipAddress", "macAddress", "vmUUID"}) {
            QVERIFY2(body.value(QLatin1String(key)).isString(), key);
            QCOMPARE(body.value(QLatin1String(key)).toString(), QString());
        }
        QVERIFY(log.contains(QStringLiteral("Couldn't get IP address")));
    }

    // Rows name the collectors to start, the metadata documents the server offers, and the links
    // expected in template and in VM bodies. The two sets differ because a template points at its
    // image or template, while a VM points at its own instance.
    void selfLinks_data()
    {
        QTest::addColumn<QStringList>("collectors");
        QTest::addColumn<QStringList>("served");
        QTest::addColumn<QJsonObject>("templateLinks");
        QTest::addColumn<QJsonObject>("vmLinks");

        const QStringList all{"aws", "azure", "gcp"};
        const QStringList aws{kAwsPartition, kAwsDocument, kAwsNameTag};
        const QStringList gcp{kGcpProject, kGcpName, kGcpZone};

        QTest::newRow("no collector") << QStringList() << QStringList() << QJsonObject() << QJsonObject();
        // Differs from the row above in that the collectors do run and end without an answer; the
        // result must be the same, no link key at all.
        QTest::newRow("no cloud answered") << all << QStringList() << QJsonObject() << QJsonObject();
        QTest::newRow("only Azure answered")
            << all << QStringList{kAzureInstance} << QJsonObject{{"resourceLink", kAzureResourceId}}
            << QJsonObject{{"resourceLink", kAzureResourceId}};
        QTest::newRow("AWS before Azure")
            << all << aws + QStringList{kAzureInstance} << QJsonObject{{"arn", kAwsImage}}
            << QJsonObject{{"arn", kAwsInstance}};
        // All three clouds answer, yet only GCP's keys may appear. In a template body selfLink is
        // the template and sourceVMSelfLink the instance; in a VM body selfLink itself is the
        // instance.
        QTest::newRow("GCP before AWS and Azure")
            << all << gcp + aws + QStringList{kAzureInstance}
            << QJsonObject{{"selfLink", kGcpTemplate}, {"sourceVMSelfLink", kGcpInstance}}
            << QJsonObject{{"selfLink", kGcpInstance}};
        // Without the zone only the template link can be composed: the template still sends
        // GCP's pair, with an empty instance link, while a VM falls through to AWS.
        QTest::newRow("GCP without zone")
            << all << QStringList{kGcpProject, kGcpName} + aws
            << QJsonObject{{"selfLink", kGcpTemplate}, {"sourceVMSelfLink", ""}}
            << QJsonObject{{"arn", kAwsInstance}};
    }

    // At most one cloud's keys: GCP first, then AWS, then Azure.
    void selfLinks()
    {
        QFETCH(QStringList, collectors);
        QFETCH(QStringList, served);
        QFETCH(QJsonObject, templateLinks);
        QFETCH(QJsonObject, vmLinks);

        FakeMetadataServer server;
        QVERIFY(server.start());
        // Has to come after start(), which gives the server its address, and before the collectors
        // are started. Calling installHost() a second time replaces the configuration that init()
        // installed.
        installHost(server.hostAndPort());
        // Maps a metadata path to the stored document that answers it. A path used in the served
        // column needs an entry here, or value() returns an empty name.
        const QMap<QString, QString> fixtures{{kAwsPartition, "aws/partition"},
                                              {kAwsDocument, "aws/instance-identity-document.json"},
                                              {kAwsNameTag, "aws/name-tag"},
                                              {kAzureInstance, "azure/instance.json"},
                                              {kGcpProject, "gcp/project-id"},
                                              {kGcpName, "gcp/name"},
                                              {kGcpZone, "gcp/zone"}};
        for (const QString &target : served)
            server.setDocument(target, fixture(fixtures.value(target)));
        // The bodies read whatever the collectors have stored, so forming one before they finish
        // would make the result depend on timing.
        QVERIFY(collectLinks(collectors));

        for (const Factory &make : {factory<AgentAPIRegisterTemplateRequest>(),
                                    factory<AgentAPIRegisterTemplateWithTokenRequest>()})
            QCOMPARE(text(linkKeysOf(formBody(make, m_module.get()))), text(templateLinks));
        for (const Factory &make :
             {factory<AgentAPIRegisterVMRequest>(), factory<AgentAPIRegisterVMWithTokenRequest>()})
            QCOMPARE(text(linkKeysOf(formBody(make, m_module.get()))), text(vmLinks));
        // A migrated VM is expected to send no links, even in the rows where a cloud has answered.
        QCOMPARE(text(linkKeysOf(formBody(factory<AgentAPIRegisterMigratedVMWithTokenRequest>(), m_module.get()))),
                 text(QJsonObject()));
    }

    // The plain template body gives the cloud collectors their time before it reads.
    void templateBodyPauses()
    {
        // Only a lower bound is checked, so a slow machine cannot fail the test. At the scale set
        // in installHost() the 5000 ms come to 50 ms of real time.
        QElapsedTimer timer;
        timer.start();
        formBody(factory<AgentAPIRegisterTemplateRequest>(), m_module.get());
        QVERIFY(timer.elapsed() >= scaledMs(5000));
    }

    // The rows agree on one rule: the list is sent for a multi-user host when it registers without
    // a token, or when the update is asked for. The module's token flag decides, not the request
    // class, which is why the last two rows pair each class with the opposite flag.
    void appsList_data()
    {
        QTest::addColumn<Factory>("make");
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<bool>("token");
        QTest::addColumn<bool>("updateAppList");
        QTest::addColumn<bool>("sent");

        const Factory plain = factory<VMAgentAPIRegisterTemplateRequest>();
        const Factory withToken = factory<VMAgentAPIRegisterTemplateWithTokenRequest>();
        // The update flag is on here to show that it does not send the list for a single-user
        // host.
        QTest::newRow("single user, no token") << plain << false << false << true << false;
        QTest::newRow("multi-user, no token") << plain << true << false << false << true;
        QTest::newRow("multi-user, token") << withToken << true << true << false << false;
        QTest::newRow("multi-user, token, update asked") << withToken << true << true << true << true;
        QTest::newRow("multi-user, token, plain body") << plain << true << true << false << false;
        QTest::newRow("multi-user, no token, token body") << withToken << true << false << false << true;
    }

    // Checks that the log line and the three application keys agree with the row, and looks into
    // the list itself only when it is sent.
    void appsList()
    {
        QFETCH(Factory, make);
        QFETCH(bool, multiUser);
        QFETCH(bool, token);
        QFETCH(bool, updateAppList);
        QFETCH(bool, sent);
        // Notepad is added before Calculator, while the checks below expect Calculator first: the
        // list comes sorted by name, not in the order of adding.
        QVERIFY(addStartMenuApp(QStringLiteral("Notepad"), QStringLiteral("notepad")));
        QVERIFY(addStartMenuApp(QStringLiteral("Calculator"), QStringLiteral("calc")));
        m_module->m_multiUserHost = multiUser;
        m_module->m_registerWithToken = token;
        m_module->m_updateAppList = updateAppList;

        LogCapture log;
        const QJsonObject body = formBody(make, m_module.get());
        const QString appsLine = QStringLiteral("Since Multi-user template, apps list will be sent with register template");
        QCOMPARE(log.contains(appsLine), sent);
        for (const char *key : {"applicationCount", "applications", "appsHash"})
            QCOMPARE(body.contains(QLatin1String(key)), sent);
        // Without the list there is nothing more to compare, and the checks below would fail on
        // the missing keys.
        if (!sent)
            return;
        // toInt() does not tell why it returned a value, so the type is checked first; Qt reports
        // every JSON number as a double. The count of 2 also means that the simulated start menu
        // holds nothing but the two programs added above.
        QVERIFY(body.value(QStringLiteral("applicationCount")).isDouble());
        QCOMPARE(body.value(QStringLiteral("applicationCount")).toInt(), 2);
        const QJsonArray apps = body.value(QStringLiteral("applications")).toArray();
        QCOMPARE(apps.size(), 2);
        QCOMPARE(apps.at(0).toObject().value(QStringLiteral("appName")).toString(), QStringLiteral("Calculator"));
        QCOMPARE(apps.at(1).toObject().value(QStringLiteral("appName")).toString(), QStringLiteral("Notepad"));
        QCOMPARE(apps.at(0).toObject().value(QStringLiteral("appPath")).toString(), m_dir->filePath("calc"));
        // Only the form of the hash is fixed, 32 lower-case hexadecimal digits; its value depends
        // on the list, whose paths lie in a temporary folder.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                    .match(body.value(QStringLiteral("appsHash")).toString())
                    .hasMatch());
    }

    // A package, a credential key or the registered type "AAD" each leads to AAD, unless
    // doNotJoinAAD is set. Otherwise the result is AD if a configuration is present and the domain
    // join is not declined, and NO_AD if not.
    void domainJoin_data()
    {
        QTest::addColumn<bool>("configPresent");
        QTest::addColumn<bool>("doNotJoinDomain");
        QTest::addColumn<bool>("doNotJoinAAD");
        QTest::addColumn<QString>("aadPackage");
        QTest::addColumn<QString>("bprtKey");
        QTest::addColumn<QString>("registrationAuthType");
        QTest::addColumn<bool>("templateJoin");
        QTest::addColumn<QString>("authType");

        QTest::newRow("configuration, nothing else") << true << false << false << "" << "" << "" << false << "AD";
        QTest::newRow("domain join declined") << true << true << false << "" << "" << "" << true << "NO_AD";
        // A package name alone is not enough: without a configuration the answer is NO_AD.
        QTest::newRow("no configuration") << false << false << false << "pkg.ppkg" << "" << "" << false << "NO_AD";
        // The domain join is declined here as well, so the row shows that Azure AD is decided
        // before the plain domain join.
        QTest::newRow("Azure AD package") << true << true << false << "pkg.ppkg" << "" << "" << false << "AAD";
        QTest::newRow("BPRT credential") << true << false << false << "" << "bprt-target" << "" << false << "AAD";
        QTest::newRow("registered for Azure AD") << true << false << false << "" << "" << "AAD" << false << "AAD";
        QTest::newRow("lower-case type is no Azure AD") << true << false << false << "" << "" << "aad" << false
                                                          << "AD";
        // Every sign of Azure AD is present, but declining it outweighs them all and the answer
        // falls back to AD.
        QTest::newRow("Azure AD declined") << true << false << true << "pkg.ppkg" << "bprt-target" << "AAD" << true
                                             << "AD";
    }

    // The VM registration tells the server how the machine will join a domain.
    void domainJoin()
    {
        QFETCH(bool, configPresent);
        QFETCH(bool, doNotJoinDomain);
        QFETCH(bool, doNotJoinAAD);
        QFETCH(QString, aadPackage);
        QFETCH(QString, bprtKey);
        QFETCH(QString, registrationAuthType);
        QFETCH(bool, templateJoin);
        QFETCH(QString, authType);
        // A reference, so the assignments below change the module's own configuration, which the
        // requests then read.
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        config.velmoraConfigPresent = configPresent;
        config.doNotJoinDomain = doNotJoinDomain;
        config.doNotJoinAAD = doNotJoinAAD;
        config.aadPackageName = aadPackage;
        config.needsTemplateJoin = templateJoin;
        m_module->m_bprtCredentialsKey = bprtKey;
        m_module->m_vmRegistrationAuthType = registrationAuthType;

        const QJsonObject body = formBody(factory<VMAgentAPIRegisterVMRequest>(), m_module.get());
        // Compared as JSON values, so a text in place of the boolean, or a missing key, fails as
        // well.
        QCOMPARE(body.value(QStringLiteral("authType")), QJsonValue(authType));
        QCOMPARE(body.value(QStringLiteral("domainJoinTemplate")), QJsonValue(templateJoin));
        // The token template body must carry the same template-join mark. It follows
        // needsTemplateJoin alone: the rows with true expect it under NO_AD and under AD alike.
        const QJsonObject tokenTemplate =
            formBody(factory<VMAgentAPIRegisterTemplateWithTokenRequest>(), m_module.get());
        QCOMPARE(tokenTemplate.value(QStringLiteral("domainJoinTemplate")), QJsonValue(templateJoin));
    }
};

// The include that follows brings in the meta-object code of the test class. It is needed because
// a Q_OBJECT class is defined in a .cpp file, and it must come after the class.
VELMORA_TEST(TstRequestBodies, "requestbodies")
#include "tst_requestbodies.moc"
