/*
 * Runs the agent's registration or unregistration at the control server as a small state machine,
 * and posts the machine's reports alongside it. findWorkFlowState() picks the first state from the
 * module's flags, keys and MAC address, and process() runs one step per call. A request step
 * enters its verification state and posts; onReply() then queues process() again to judge the
 * answer, and the outcome reaches the module as a signal. Failures put the state back to idle,
 * which the retry slots require. Reports are posted with reporter objects of their own as
 * callbacks instead of the workflow.
 */
#include "workflow/o1workflowcontrol.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/agentapiregistermigratedvmwithtokenrequest.h"
#include "controlcomm/agentapiregistertemplaterequest.h"
#include "controlcomm/agentapiregistertemplatewithtokenrequest.h"
#include "controlcomm/agentapiregistervmrequest.h"
#include "controlcomm/agentapiregistervmwithtokenrequest.h"
#include "controlcomm/agentapiunregistertemplaterequest.h"
#include "controlcomm/agentapiunregistervmrequest.h"
#include "controlcomm/agentapiupdateinformationrequest.h"
#include "controlcomm/agentapiupdateresourceusagerequest.h"
#include "controlcomm/agentapiupdatetemplateinforequest.h"
#include "controlcomm/iagentapirequest.h"
#include "o1loggableurl.h"
#include "o1log.h"
#include "o1networkaccessmanager.h"
#include "o1networkfacts.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/o1datacollection.h"
#include "workflow/o1updateconfiginfo.h"
#include "workflow/o1updatepatchinfo.h"
#include "workflow/o1updateresourceusage.h"
#include "workflow/o1updatetemplateinfo.h"
#include "workflow/o1updatevminfo.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <memory>

namespace {

// A missing member, a null, a number or an object all give an empty string, so callers need only
// one emptiness test for "absent" and "wrong type".
QString textOf(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// Strict on purpose of type: only a JSON true counts. The string "true", the number 1 and a
// missing member all give false.
bool flagOf(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

}  // namespace

// The cast gives null when the parent is not an AgentModule, and the object is still built; this
// is why several methods test m_agentModule before using it.
O1WorkFlowControl::O1WorkFlowControl(QObject *parent)
    : O1WorkFlowControl(qobject_cast<AgentModule *>(parent), parent)
{
}

// Module and parent are separate here: the parent owns this object, while the module is only
// referred to and may be null.
O1WorkFlowControl::O1WorkFlowControl(AgentModule *module, QObject *parent)
    : O1ControlJsonCallback(parent)
    , m_agentModule(module)
    , m_networkAccessManager(new O1NetworkAccessManager(this))
{
}

O1WorkFlowControl::~O1WorkFlowControl()
{
    qWarning() << "O1WorkFlowControl::~O1WorkFlowControl";
    // The network manager is also a child of this object. Deleting it here takes it off the list
    // of children, so QObject's destructor does not delete it a second time, and it goes while the
    // workflow's own members still exist.
    delete m_networkAccessManager;
    m_networkAccessManager = nullptr;
}

// Only chooses the state and makes the connections. No request leaves until process() is called,
// and false means that there is no workflow to run.
bool O1WorkFlowControl::initialize()
{
    return findWorkFlowState();
}

void O1WorkFlowControl::unInitialize()
{
    qWarning() << "O1WorkFlowControl::unInitialize";
    // Cuts the connections that run from this object to the module, so later outcomes are no
    // longer delivered there. The next call does the same for connections from this object to
    // itself.
    if (m_agentModule)
        disconnect(this, nullptr, m_agentModule, nullptr);
    disconnect(this, nullptr, this, nullptr);
}

// The checks run in order of precedence: unregistration, template registration, a machine that
// already holds a VM key, and last a machine without one. The first match decides. False comes
// back for a missing module or a changed BIOS GUID, and m_workflowState is then left as it was.
bool O1WorkFlowControl::findWorkFlowState()
{
    logDebug(0) << "About to find workflow state";
    AgentModule *module = m_agentModule;
    if (!module)
        return false;
    // Queued, so a slot runs from the receiver's event loop and not inside the emitting step;
    // unique, so a second pass through here does not deliver an outcome twice. Combining the two
    // flags needs the cast back to the enum type.
    const auto queuedUnique = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection);

    // Tested first, so a module with both flags set unregisters and never gets to the template
    // branch below.
    if (module->m_unregisterAgent) {
        logDebug(0) << "Agent Unregistration, connected to workflow template events";
        connect(this, &O1WorkFlowControl::agentUnregistrationSucceeded, module,
                &AgentModule::onAgentUnregistrationSucceeded, queuedUnique);
        connect(this, &O1WorkFlowControl::agentUnregistrationNetworkError, module,
                &AgentModule::onAgentUnregistrationNetworkError, queuedUnique);
        connect(this, &O1WorkFlowControl::agentUnregistrationControlError, module,
                &AgentModule::onAgentUnregistrationControlError, queuedUnique);
        connect(module, &AgentModule::agentUnregistrationDone, module, &AgentModule::onAgentUnregistrationDone,
                queuedUnique);
        m_workflowState = StateUnregisterAgent;
        return true;
    }

    if (module->m_registerTemplate) {
        logDebug(0) << "Template registration, connected to workflow template events";
        // All three cloud collectors are started because this branch does not look at any stored
        // self link that could tell which platform applies; compare the choice made for VMs
        // further down.
        module->startGCPInstanceInfoCollector();
        module->startAWSInstanceInfoCollector();
        module->startAzureInstanceInfoCollector();
        connect(this, &O1WorkFlowControl::templateRegistrationSucceeded, module,
                &AgentModule::onTemplateRegistrationSucceeded, queuedUnique);
        connect(this, &O1WorkFlowControl::templateRegistrationNetworkError, module,
                &AgentModule::onTemplateRegistrationNetworkError, queuedUnique);
        connect(this, &O1WorkFlowControl::templateRegistrationControlError, module,
                &AgentModule::onTemplateRegistrationControlError, queuedUnique);
        connect(module, &AgentModule::templateRegistrationDone, module, &AgentModule::onTemplateRegistrationDone,
                queuedUnique);
        // The one connection of this branch that leads back from the module to the workflow:
        // onRetryTemplateRegistration() puts the state back to StateRegisterTemplate after a
        // failure.
        connect(module, &AgentModule::retryTemplateRegistration, this, &O1WorkFlowControl::onRetryTemplateRegistration,
                queuedUnique);
        m_workflowState = StateRegisterTemplate;
        return true;
    }

    const QString macAddress = getMacAddress();
    if (!module->m_directVMRegister) {
        logDebug(0) << "Current Mac Address: " << macAddress << " Template Mac Address: " << module->m_templateMacAddr;
        if (module->m_templateFQDN.isEmpty())
            qWarning() << "Template FQDN not present";
    }
    connect(module, &AgentModule::updateConfigErrorToControl, this, &O1WorkFlowControl::onUpdateConfigErrorToControl,
            queuedUnique);

    // A stored VM key means that this machine registered before, so no registration is set up and
    // the state stays idle. What remains is to find out whether sysprep has finished.
    if (!module->m_vmRegKey.isEmpty()) {
        const QString biosGuid = O1AgentUtils::getBiosGUID();
        // Both GUIDs must be known before a difference counts: a BIOS that reports none, or an
        // older registration without a stored one, passes. Two known but different GUIDs mark the
        // VM as dangling and end the workflow here.
        if (!biosGuid.isEmpty() && !module->m_vmBiosGuid.isEmpty() && biosGuid != module->m_vmBiosGuid) {
            qWarning() << "VM is already registered, but BIOS GUID changed since it registered! VM will not be "
                          "monitored";
            module->setDanglingVM(2, QStringLiteral("BIOS GUID address changed from when VM was registered"));
            return false;
        }
        // Unlike the BIOS GUID, a changed MAC address is only logged and the machine goes on as
        // registered.
        if (macAddress != module->m_vmMacAddr)
            qWarning() << "VM is already registered, but MAC address changed since it registered!";
        logDebug(0) << "VM is already registered, update info and start monitoring once sysprep is done";
        connect(this, &O1WorkFlowControl::checkForSysprepCompleteStatus, module,
                &AgentModule::onCheckForSysprepCompleteStatus, queuedUnique);
        // The connection above is queued, so the module's slot runs only after this method has
        // returned and the state below is set.
        Q_EMIT checkForSysprepCompleteStatus();
        m_workflowState = StateIdle;
        return true;
    }

    logDebug(0) << "VM reg key does not exist";
    // Tells a clone from the template itself. A MAC address other than the template's means a
    // clone that has to register; the same address means that this still looks like the template,
    // and the self link is collected before anything is decided.
    if (macAddress != module->m_templateMacAddr) {
        logDebug(0) << "Template Mac address & current mac address differ, VM will be registered";
        // The template's stored self link tells the cloud, so one collector is enough, with GCP
        // tested before AWS and AWS before Azure. Without any link all three are started.
        if (!module->m_gcpTemplateSelfLink.isEmpty()) {
            module->startGCPInstanceInfoCollector();
        } else if (!module->m_awsTemplateSelfLink.isEmpty()) {
            module->startAWSInstanceInfoCollector();
        } else if (!module->m_azureTemplateSelfLink.isEmpty()) {
            module->startAzureInstanceInfoCollector();
        } else {
            module->startGCPInstanceInfoCollector();
            module->startAWSInstanceInfoCollector();
            module->startAzureInstanceInfoCollector();
        }
        performPreVMRegistrationTasksAndSetNextState();
    } else {
        m_workflowState = StateIdle;
        logDebug(0) << "Template Mac address & current mac address same, going to collect self link.";
        connect(module, &AgentModule::updateTemplateInformation, this, &O1WorkFlowControl::onUpdateTemplateInformation,
                Qt::UniqueConnection);
        // When the template has to join a domain after an upgrade, the same signal must lead to
        // the domain join and not straight to the template report. The connection made just above,
        // or in an earlier pass, is therefore taken away again.
        if (module->m_templateDomainJoinAfterUpgrade) {
            connect(module, &AgentModule::updateTemplateInformation, module,
                    &AgentModule::onCheckAndDomainJoinTemplate, Qt::UniqueConnection);
            disconnect(module, &AgentModule::updateTemplateInformation, this,
                       &O1WorkFlowControl::onUpdateTemplateInformation);
        }
        module->collectSelfLinkForVmReg();
    }
    return true;
}

// Prepares the VM registration without sending it: it connects the outcomes, sets StateRegisterVM
// and adjusts the module's flags. The request goes out when process() next runs.
void O1WorkFlowControl::performPreVMRegistrationTasksAndSetNextState()
{
    logDebug(0) << "VM registration, connected to workflow VM events";
    AgentModule *module = m_agentModule;
    if (!module)
        return;
    // Unique: this runs again on every self-link comparison, and an outcome must reach the
    // module once.
    const auto queuedUnique = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(this, &O1WorkFlowControl::vmRegistrationSucceeded, module, &AgentModule::onVMRegistrationSucceeded,
            queuedUnique);
    connect(this, &O1WorkFlowControl::vmRegistrationNetworkError, module, &AgentModule::onVMRegistrationNetworkError,
            queuedUnique);
    connect(this, &O1WorkFlowControl::vmRegistrationControlError, module, &AgentModule::onVMRegistrationControlError,
            queuedUnique);
    connect(this, &O1WorkFlowControl::checkForSysprepCompleteStatus, module,
            &AgentModule::onCheckForSysprepCompleteStatus, queuedUnique);
    connect(module, &AgentModule::retryVMRegistration, this, &O1WorkFlowControl::onRetryVMRegistration, queuedUnique);
    connect(module, &AgentModule::vmRegistrationFailed, module, &AgentModule::onVMRegistrationFailed, queuedUnique);
    m_workflowState = StateRegisterVM;
    // A default script path found in the store switches the module to direct registration with a
    // token. stepRegisterVM() then takes its token branch and copies the scripts from
    // m_scriptsPath; with an empty path the flags stay as they were.
    const QString defaultScriptPath = module->getDefaultScriptPathFromStore();
    if (!defaultScriptPath.isEmpty()) {
        module->m_directVMRegister = true;
        module->m_registerWithToken = true;
        module->m_scriptsPath = defaultScriptPath;
    }
    module->readNStoreVelmoraConfig();
}

// One call runs one step. A VM registration, for example, goes from StateRegisterVM to
// StateRegisterVMVerification with the post, and the queued call after the reply runs
// stepRegisterVMVerification(), which leaves StateIdle and emits the outcome.
void O1WorkFlowControl::process()
{
    const int state = m_workflowState;
    // Reset before the step runs, not after it: a request step sets its verification state itself,
    // and a reset afterwards would wipe that out. A step that returns without posting leaves the
    // workflow idle and open to a retry.
    m_workflowState = StateIdle;
    switch (state) {
    case StateRegisterTemplate:
        stepRegisterTemplate();
        break;
    case StateRegisterTemplateVerification:
        stepRegisterTemplateVerification();
        break;
    case StateRegisterVM:
        stepRegisterVM();
        break;
    case StateRegisterVMVerification:
        stepRegisterVMVerification();
        break;
    case StateUnregisterAgent:
        stepUnregisterAgent();
        break;
    case StateUnregisterAgentVerification:
        stepUnRegisterAgentVerification();
        break;
    // StateIdle ends up here as well, for instance in the call that routeFailure() queues after it
    // has reset the state. Such a call only logs.
    default:
        qWarning() << "Invalid workflow state";
        break;
    }
}

// Takes ownership of the request, which must not be null. The body is formed first and is a value
// of its own, so the request can be deleted before posting. The workflow itself is the callback.
void O1WorkFlowControl::postRequest(IAgentAPIRequest *request)
{
    const QJsonObject body = request->formRequest();
    delete request;
    postJsonRequest(body);
}

void O1WorkFlowControl::stepRegisterTemplate()
{
    logDebug(0) << "O1WorkFlowControl::stepRegisterTemplate";
    // The first IPv4 address is handed to the module before the request is created from that
    // module. Having none is not an error, and the module then keeps the address it had.
    const QStringList addresses = getIPv4Addresses();
    if (addresses.isEmpty())
        logDebug(0) << "Couldn't get IP address";
    else
        m_agentModule->setIPAddress(addresses.first());
    // Set before the post, because the failure handlers read the state to learn whether a step is
    // waiting. onTooManyRequests() would drop an answer that found the state still idle.
    m_workflowState = StateRegisterTemplateVerification;
    IAgentAPIRequest *request = m_agentModule->m_registerWithToken
                                    ? createRegisterTemplateWithTokenRequest(m_agentModule)
                                    : createRegisterTemplateRequest(m_agentModule);
    logDebug(0) << "About to post register template JSON";
    postRequest(request);
}

void O1WorkFlowControl::stepRegisterVM()
{
    logDebug(0) << "O1WorkFlowControl::stepRegisterVM";
    m_workflowState = StateRegisterVMVerification;
    AgentModule *module = m_agentModule;
    IAgentAPIRequest *request = nullptr;
    // Both flags are needed for a token registration. If only one is set, the plain VM request is
    // used, and neither the script copy nor the migration flag plays a part.
    if (module->m_directVMRegister && module->m_registerWithToken) {
        qWarning() << "Default scripts path : " << module->m_scriptsPath;
        if (!module->m_scriptsPath.isEmpty()) {
            const QString configPath = O1Path::instance()->getConfigPath();
            qWarning() << "Copy Default scripts from: " << module->m_scriptsPath << " To: " << configPath;
            // Done before the request is created and posted, so the copy has been attempted by the
            // time the server hears of this VM. Its result does not hold the registration back.
            copyDirectoryRecursively(module->m_scriptsPath, configPath, false);
        }
        request = module->m_vmPoolMigration ? createRegisterMigratedVMWithTokenRequest(module)
                                            : createRegisterVMWithTokenRequest(module);
    } else {
        request = createRegisterVMRequest(module);
    }
    postRequest(request);
}

void O1WorkFlowControl::stepUnregisterAgent()
{
    // An earlier run's clean-up did not finish after the server had taken the
    // unregistration of the key the machine still holds: this run finishes it without
    // asking again. A machine that holds no registration has nothing to ask about.
    const QString key = m_agentModule->unregistrationKey();
    // Success is emitted without any request, so the module goes through the same completion as
    // after a real answer. process() has already set the state to idle, so nothing is left
    // waiting.
    if (key.isEmpty()) {
        qWarning() << "The machine holds no registration, there is nothing to unregister at the control server";
        Q_EMIT agentUnregistrationSucceeded();
        return;
    }
    // Compares the key itself and not just a flag: a machine that has registered again since then
    // holds a different key, and its unregistration is sent as usual.
    if (key == m_agentModule->m_unregistrationAcceptedKey) {
        qWarning() << "The control server took this machine's unregistration already, it is not asked again";
        Q_EMIT agentUnregistrationSucceeded();
        return;
    }
    // A VM key takes precedence. The template request is used only when the VM key is empty
    // although the machine holds a registration.
    if (!m_agentModule->vmRegKey().isEmpty()) {
        logDebug(0) << "This is clone VM, will be unregistered now";
        stepUnRegisterAgentVM();
    } else {
        logDebug(0) << "This is template, will be unregistered now";
        stepUnRegisterAgentTemplate();
    }
}

void O1WorkFlowControl::stepUnRegisterAgentTemplate()
{
    logDebug(0) << "O1WorkFlowControl::stepUnRegisterAgentTemplate";
    m_workflowState = StateUnregisterAgentVerification;
    postRequest(createUnRegisterTemplateRequest(m_agentModule));
}

void O1WorkFlowControl::stepUnRegisterAgentVM()
{
    logDebug(0) << "O1WorkFlowControl::stepUnRegisterAgentVM";
    m_workflowState = StateUnregisterAgentVerification;
    postRequest(createUnRegisterVMRequest(m_agentModule));
}

// Only the exact string "Success" in "status" passes. A reply that is not a JSON object reads as
// an empty one, so it fails with both error strings empty. On success the two output arguments are
// left untouched.
bool O1WorkFlowControl::verifyReply(const char *step, const char *failure, QString &errorCode,
                                    QString &errorMessage) const
{
    const QJsonObject reply = m_replyDocument.object();
    if (textOf(reply.value(QStringLiteral("status"))) == QLatin1String("Success"))
        return true;
    errorCode = textOf(reply.value(QStringLiteral("error_code")));
    errorMessage = textOf(reply.value(QStringLiteral("error_message")));
    qWarning() << step << failure << errorMessage << "(" << errorCode << ")";
    return false;
}

void O1WorkFlowControl::stepRegisterTemplateVerification()
{
    const char *step = "O1WorkFlowControl::stepRegisterTemplateVerification";
    logDebug(0) << step;
    m_workflowState = StateIdle;
    QString errorCode;
    QString errorMessage;
    if (!verifyReply(step, "template registration failed with error: ", errorCode, errorMessage)) {
        Q_EMIT templateRegistrationControlError(errorCode, errorMessage);
        return;
    }
    // A missing "response" becomes an empty object and a missing key an empty string. Success is
    // still emitted then, so the receiver has to expect an empty key.
    const QJsonObject response = m_replyDocument.object().value(QStringLiteral("response")).toObject();
    const QString key = textOf(response.value(QStringLiteral("templateRegKey")));
    // The key is a credential of the machine: the log only tells whether one came.
    logDebug(0) << "Template registered successfully " << (key.isEmpty() ? "without a key" : "with a key");
    Q_EMIT templateRegistrationSucceeded(key, true, QString());
}

void O1WorkFlowControl::stepRegisterVMVerification()
{
    const char *step = "O1WorkFlowControl::stepRegisterVMVerification";
    logDebug(0) << step;
    m_workflowState = StateIdle;
    QString errorCode;
    QString errorMessage;
    if (!verifyReply(step, "VM registration failed with error: ", errorCode, errorMessage)) {
        Q_EMIT vmRegistrationControlError(errorCode, errorMessage);
        return;
    }
    AgentModule *module = m_agentModule;
    const QJsonObject response = m_replyDocument.object().value(QStringLiteral("response")).toObject();
    const QString vmRegKey = textOf(response.value(QStringLiteral("vmRegKey")));
    bool nonPersistent = flagOf(response.value(QStringLiteral("nonPersistent")));
    const bool isTemplate = flagOf(response.value(QStringLiteral("isTemplate")));
    const QString vmName = textOf(response.value(QStringLiteral("vmName")));
    // The host's own kind overrides the server here: with m_multiUserHost set, a reply of
    // "nonPersistent": true is still reported as false.
    if (module->m_multiUserHost) {
        qWarning() << "Since this is multi user Server OS treating as Persistent";
        nonPersistent = false;
    }
    // The server can answer a VM registration by declaring the machine a template. The outcome is
    // then reported through the template signals, with the value of "vmRegKey" passed as the key
    // and the upgrade URL added, and vmRegistrationSucceeded is not emitted.
    if (isTemplate) {
        // This machine came in through the VM branch, so the template connections may not exist
        // yet. The new connection below is not a unique one; removing earlier copies first keeps
        // it to a single delivery.
        disconnect(module, &AgentModule::templateRegistrationDone, module, &AgentModule::onTemplateRegistrationDone);
        connect(module, &AgentModule::templateRegistrationDone, module, &AgentModule::onTemplateRegistrationDone,
                Qt::QueuedConnection);
        const QString upgradeURL = textOf(response.value(QStringLiteral("upgradeURL")));
        logDebug(0) << "Cloned template registered successfully, upgrade URL " << o1LoggableUrl(upgradeURL);
        // The stored template name is replaced only when the server sent one, so a reply without a
        // name does not erase it.
        if (!vmName.isEmpty())
            module->m_templateVMName = vmName;
        connect(this, &O1WorkFlowControl::templateRegistrationSucceeded, module,
                &AgentModule::onTemplateRegistrationSucceeded,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
        Q_EMIT templateRegistrationSucceeded(vmRegKey, false, upgradeURL);
        return;
    }
    logDebug(0) << "VM registered successfully " << " VMName: " << vmName << " Is Non persistent [ "
                << (nonPersistent ? "true" : "false") << "]";
    // The whole "response" object goes along, so the receiver can read members that are not
    // unpacked here.
    Q_EMIT vmRegistrationSucceeded(vmRegKey, vmName, nonPersistent, response);
}

void O1WorkFlowControl::stepUnRegisterAgentVerification()
{
    const char *step = "O1WorkFlowControl::stepUnRegisterAgentVerification";
    logDebug(0) << step;
    m_workflowState = StateIdle;
    QString errorCode;
    QString errorMessage;
    if (!verifyReply(step, "Agent Unregistration failed with error: ", errorCode, errorMessage)) {
        Q_EMIT agentUnregistrationControlError(errorCode, errorMessage);
        return;
    }
    Q_EMIT agentUnregistrationSucceeded();
}

void O1WorkFlowControl::onReply(const QByteArray &reply)
{
    logDebug(0) << "Got reply for REST request ";
    // The reply may carry registration keys, so it is traced only through the helper that masks
    // sensitive data, never printed directly.
    O1AgentUtils::obfuscateNTraceSensitiveData(reply);
    O1ControlJsonCallback::onReply(reply);
    // Queued, so the next step, which may emit outcomes, starts from the event loop after the
    // network callback has returned. The verification state set before the post tells process()
    // which check to run.
    QMetaObject::invokeMethod(this, &O1WorkFlowControl::process, Qt::QueuedConnection);
}

void O1WorkFlowControl::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    O1ControlJsonCallback::onNetworkError(err, errorStr);
    // Clears a wait left over from an earlier busy answer, so that it is not applied to a plain
    // network failure.
    m_retryAfterSeconds = 0;
    routeFailure(int(err), errorStr, nullptr);
}

void O1WorkFlowControl::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    O1ControlJsonCallback::onAuthenticationError(err, errorStr, errorResp);
    m_retryAfterSeconds = 0;
    // Passing the response text, where the other two handlers pass null, is what lets
    // routeFailure() tell an authentication failure from a network failure.
    routeFailure(err, errorStr, &errorResp);
}

// A too-many-requests answer to a registration step ends that step like a network
// failure, so that the module's retry timer takes over (not sooner than the server asks);
// left alone, the job would wait for a reply that never comes and refuse every retry.
// Answers that come while no step waits (reports posted with the workflow) stay logged only.
void O1WorkFlowControl::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                          int retryAfterSeconds)
{
    O1ControlJsonCallback::onTooManyRequests(err, errorStr, retryAfterSeconds);
    const bool stepWaiting = m_workflowState == StateRegisterTemplateVerification
                             || m_workflowState == StateRegisterVMVerification
                             || m_workflowState == StateUnregisterAgentVerification;
    if (!stepWaiting)
        return;
    // Stored before the failure is routed, so the value is in place when the module hears of it.
    // An answer asking for 120 seconds leaves 120 here until the workflow posts its next request
    // of its own or meets another kind of failure, which both set it to 0.
    m_retryAfterSeconds = retryAfterSeconds;
    routeFailure(int(err), errorStr, nullptr);
}

// Turns a failure into the signal that fits the work under way. A module that registers a template
// gets the template error whatever the state. Otherwise a waiting VM registration gets its own
// error, and anything else counts as an endpoint authentication error if errorResp is given, or as
// a communication error if it is null. The pointer is read only during this call.
void O1WorkFlowControl::routeFailure(int err, const QString &errorStr, const QString *errorResp)
{
    AgentModule *module = m_agentModule;
    if (module && module->m_unregisterAgent) {
        m_workflowState = StateIdle;
        qWarning() << "Agent unregistration error";
        Q_EMIT agentUnregistrationNetworkError(err, errorStr);
    }
    if (module && module->m_registerTemplate) {
        m_workflowState = StateIdle;
        qWarning() << "Template registration error";
        Q_EMIT templateRegistrationNetworkError(err, errorStr);
    } else {
        // Kept in a local because the choice below depends on the state that the next line resets.
        // The reset comes before the signals, so a retry they lead to finds the workflow idle.
        const int state = m_workflowState;
        m_workflowState = StateIdle;
        if (state == StateRegisterVMVerification) {
            qWarning() << "VM registration error";
            Q_EMIT vmRegistrationNetworkError(err, errorStr);
        } else if (errorResp) {
            qWarning() << "VM endpoint authentication error";
            Q_EMIT endpointAuthenticationError(err, errorStr, *errorResp);
        } else {
            qWarning() << "VM control communication network error";
            Q_EMIT controlCommNetworkError(err, errorStr);
        }
    }
    QMetaObject::invokeMethod(this, &O1WorkFlowControl::process, Qt::QueuedConnection);
}

void O1WorkFlowControl::onRetryTemplateRegistration()
{
    logDebug(0) << "will retry Template registration, since previous one failed";
    // Accepted only when idle. Overwriting a verification state would make process() send a second
    // request when the first one's reply arrives, instead of checking that reply.
    if (m_workflowState != StateIdle) {
        qWarning() << "Template registration will not be tried, workflow is in the middle of other state";
        return;
    }
    m_workflowState = StateRegisterTemplate;
    QMetaObject::invokeMethod(this, &O1WorkFlowControl::process, Qt::QueuedConnection);
}

void O1WorkFlowControl::onRetryVMRegistration()
{
    logDebug(0) << "will retry VM registration, since previous one failed";
    // The same guard as for templates: a retry that comes during another step is dropped, not
    // remembered, so the module has to ask again.
    if (m_workflowState != StateIdle) {
        qWarning() << "VM registration will not be tried, workflow is in the middle of other state";
        return;
    }
    m_workflowState = StateRegisterVM;
    QMetaObject::invokeMethod(this, &O1WorkFlowControl::process, Qt::QueuedConnection);
}

void O1WorkFlowControl::onUpdateConfigErrorToControl(const QString errDescription)
{
    qWarning() << "Going to send " << errDescription << " to control";
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIConfigErrorInfo"));
    body.insert(QStringLiteral("vmRegKey"), m_agentModule ? m_agentModule->m_vmRegKey : QString());
    body.insert(QStringLiteral("errorInfo"), errDescription);
    // The reporter takes the answer to this post, so a registration that is waiting for its own
    // reply is not disturbed. Without a module the report goes out with an empty key.
    postJsonRequest(body, new O1UpdateConfigInfo(this));
}

void O1WorkFlowControl::postJsonRequest(const QJsonObject &request, O1ControlJsonCallback *callback)
{
    // No callback means that the workflow itself waits for the answer. Only then is the server's
    // earlier wait cleared; a report posted in between must not wipe out a wait that the
    // registration retry still needs.
    O1ControlJsonCallback *target = callback ? callback : this;
    if (target == this)
        m_retryAfterSeconds = 0;
    target->setRequestData(request);
    O1AgentUtils::obfuscateNTraceSensitiveData(target->getRequestData());
    m_networkAccessManager->post(target);
}

// This and the following creators return a new object that the caller owns. The registration steps
// hand theirs to postRequest(), which deletes it, and the report methods hold theirs in a
// unique_ptr.
IAgentAPIRequest *O1WorkFlowControl::createRegisterTemplateRequest(AgentModule *module)
{
    return new AgentAPIRegisterTemplateRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createRegisterTemplateWithTokenRequest(AgentModule *module)
{
    return new AgentAPIRegisterTemplateWithTokenRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createUnRegisterTemplateRequest(AgentModule *module)
{
    return new AgentAPIUnRegisterTemplateRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createRegisterVMRequest(AgentModule *module)
{
    return new AgentAPIRegisterVMRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createRegisterVMWithTokenRequest(AgentModule *module)
{
    return new AgentAPIRegisterVMWithTokenRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createUnRegisterVMRequest(AgentModule *module)
{
    return new AgentAPIUnRegisterVMRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createRegisterMigratedVMWithTokenRequest(AgentModule *module)
{
    return new AgentAPIRegisterMigratedVMWithTokenRequest(module);
}

// Reports.

void O1WorkFlowControl::onUpdateVMInfoToControl(QString updateReason)
{
    AgentModule *module = m_agentModule;
    if (!module)
        return;
    // The module can hold back reports while a startup script set to stop on failure stands in the
    // way. The update is then dropped and not queued, and sendSystemInfoDataToDCS is not emitted
    // either.
    if (!module->isVMInfoReportingAllowed()) {
        logDebug(0) << "Can not send updateinfo, stop on failure enabled for vlCustomStartup script";
        return;
    }
    auto *reporter = new O1UpdateVMInfo(this);
    logDebug(0) << "change in IP address, update Control";
    // Stored before the request is created, since the request is built from the module; set any
    // later, the reason would miss this body.
    module->setLastUpdateReason(updateReason);
    std::unique_ptr<IAgentAPIRequest> request(createUpdateInformationRequest(module));
    const QJsonObject body = request->formRequest();
    request.reset();
    postJsonRequest(body, reporter);
    Q_EMIT sendSystemInfoDataToDCS();
}

void O1WorkFlowControl::onUpdateTemplateConfigErrorToControl(const QString errDescription)
{
    qWarning() << "Going to send " << errDescription << " to control";
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPITemplateConfigErrorInfo"));
    body.insert(QStringLiteral("templateRegKey"), m_agentModule ? m_agentModule->m_templateRegKey : QString());
    body.insert(QStringLiteral("errorInfo"), errDescription);
    postJsonRequest(body, new O1UpdateConfigInfo(this));
}

void O1WorkFlowControl::onUpdateConfigStatusToControl(QString configType, QString operationStatus,
                                                      QString operationDetail, QString statusInfo)
{
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIConfigStatus"));
    body.insert(QStringLiteral("vmRegKey"), m_agentModule ? m_agentModule->m_vmRegKey : QString());
    body.insert(QStringLiteral("configType"), configType);
    body.insert(QStringLiteral("operationStatus"), operationStatus);
    body.insert(QStringLiteral("operationDetail"), operationDetail);
    body.insert(QStringLiteral("statusInfo"), statusInfo);
    // Statuses are queued and not posted at once, so they leave in the order in which they were
    // reported. The body is complete at this point, and a key that changes while it waits does not
    // alter it.
    m_configStatusQueue.append(body);
    postNextConfigStatus();
}

// Keeps at most one status on its way. With A and B reported in quick succession, A is posted and
// B waits; when A's reporter is destroyed, the flag is cleared and this method runs again to post
// B. With an empty queue it does nothing.
void O1WorkFlowControl::postNextConfigStatus()
{
    if (m_configStatusInFlight || m_configStatusQueue.isEmpty())
        return;
    m_configStatusInFlight = true;
    auto *reporter = new O1UpdateConfigInfo(this);
    // Every outcome ends the reporter, a time-out included, so the queue never stalls.
    connect(reporter, &QObject::destroyed, this, [this] {
        m_configStatusInFlight = false;
        postNextConfigStatus();
    }, Qt::QueuedConnection);
    // Posted only after the connection to destroyed is made, so even a reporter that ends early is
    // noticed. The workflow is the context object of that connection, so the lambda does not run
    // once the workflow is gone.
    postJsonRequest(m_configStatusQueue.takeFirst(), reporter);
}

void O1WorkFlowControl::onUpdateTemplateInformation()
{
    logDebug(0) << "Going to update template information " << "O1WorkFlowControl::onUpdateTemplateInformation";
    AgentModule *module = m_agentModule;
    if (!module)
        return;
    std::unique_ptr<IAgentAPIRequest> request(createUpdateTemplateInfoRequest(module));
    const QJsonObject body = request->formRequest();
    request.reset();

    // The time stamp changes with every body; left in, it would make every digest new and
    // the unchanged information would be posted again each time.
    QJsonObject digested = body;
    digested.remove(QStringLiteral("apiTimestamp"));
    // MD5 serves only to notice a change, not to protect anything. QJsonObject keeps its keys
    // sorted, so equal content gives equal text and an equal digest.
    const QString currentHash = QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(digested).toJson(QJsonDocument::Indented), QCryptographicHash::Md5)
            .toHex());
    const QString lastHash = module->templateLastInfoHash();
    logDebug(0) << "Template last hash " << lastHash << "  Current Info hash : " << currentHash;
    // With no digest stored yet the comparison fails, as the current one always has 32 hex digits,
    // and the information is posted.
    if (lastHash == currentHash) {
        logDebug(0) << "Template info hash has NOT changed, not posting the JSON";
        return;
    }
    logDebug(0) << "About to post updated template info JSON";
    // The new digest is not stored here. It goes to the reporter together with the module, so this
    // method alone does not mark the information as delivered.
    postJsonRequest(body, new O1UpdateTemplateInfo(currentHash, module, this));
}

QString O1WorkFlowControl::endpointForLog(const QString &endpoint)
{
    // Endpoints may be presigned: their query never reaches the log.
    return endpoint.isEmpty() ? QStringLiteral("default") : o1LoggableUrl(endpoint);
}

void O1WorkFlowControl::updateResourceReportHelper(bool withSamples)
{
    AgentModule *module = m_agentModule;
    if (!module)
        return;
    // An empty endpoint does not stop this report, unlike the patch and data collection reports
    // below; the log then shows "default".
    const QString endpoint = module->serviceEndpoint(QStringLiteral("rusageData"));
    logDebug(0).noquote() << "Got send update Resource Usage event. Will be sent to ServiceEndpoint URL :"
                          << endpointForLog(endpoint);
    auto *reporter = createReporter<O1UpdateResourceUsage>(endpoint);
    std::unique_ptr<IAgentAPIRequest> request(createUpdateResourceUsageRequest(module));
    // The creator returns the base type, which has no notion of samples. If it returns another
    // kind of request, the flag is simply not set and the report still goes out.
    if (auto *resourceRequest = dynamic_cast<AgentAPIUpdateResourceUsageRequest *>(request.get()))
        resourceRequest->setSamplesFlag(withSamples);
    const QJsonObject body = request->formRequest();
    request.reset();
    postJsonRequest(body, reporter);
}

void O1WorkFlowControl::onUpdateResourceReport()
{
    updateResourceReportHelper(true);
}

void O1WorkFlowControl::onUpdateResourceReportNoSamples()
{
    updateResourceReportHelper(false);
}

void O1WorkFlowControl::onSendPendingPatchesInfo(QString path)
{
    logDebug(0) << "O1WorkFlowControl::onSendPendingPatchesInfo";
    AgentModule *module = m_agentModule;
    // A null module gives an empty endpoint as well, so the check below covers both cases and the
    // later uses of module need no test of their own.
    const QString endpoint = module ? module->serviceEndpoint(QStringLiteral("patchesData")) : QString();
    if (endpoint.isEmpty()) {
        logDebug(0) << "Did not receive service endpoint for Patches info, It will not be sent";
        return;
    }
    logDebug(0) << "Got send patches info event. Will be sent to ServiceEndpoint URL :"
                << endpointForLog(endpoint);
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIPatchesInfo"));
    body.insert(QStringLiteral("patchInfoType"), QStringLiteral("PENDING"));
    QJsonArray patches;
    // The file must hold a JSON array, and only its first element is reported. An unreadable file
    // ends the report before a reporter is created.
    if (!O1AgentUtils::readJsonFile(path, patches)) {
        logDebug(0) << "Could not read patch info, AgentAPIPatchesInfo will not be sent";
        return;
    }
    body.insert(QStringLiteral("vmRegKey"), module->m_vmRegKey);
    // For an empty array at(0) is undefined and becomes an empty object. The report then carries
    // an empty date, no "patchDetails" member, since inserting an undefined value leaves the key
    // out, and false for both flags.
    const QJsonObject first = patches.at(0).toObject();
    QJsonObject patchInfo;
    patchInfo.insert(QStringLiteral("lastPatchAppliedDate"), first.value(QStringLiteral("lastPatchAppliedDate")).toString());
    patchInfo.insert(QStringLiteral("patchDetails"), first.value(QStringLiteral("patchDetails")));
    patchInfo.insert(QStringLiteral("rebootRequired"), flagOf(first.value(QStringLiteral("rebootRequired"))));
    patchInfo.insert(QStringLiteral("wsusEnabled"), flagOf(first.value(QStringLiteral("wsusEnabled"))));
    body.insert(QStringLiteral("patchInfo"), patchInfo);
    // The file goes with the server's answer, not before: a failed send keeps it.
    auto *reporter = new O1UpdatePatchInfo(this, endpoint);
    reporter->setPatchInfoFile(path);
    postJsonRequest(body, reporter);
}

void O1WorkFlowControl::onReportDataCollection(QJsonObject dataPayload, QString dataType)
{
    AgentModule *module = m_agentModule;
    // The data type selects the endpoint, so each kind of data can go to its own address. A type
    // without one is logged and dropped, as is everything when there is no module.
    const QString url = module ? module->getServiceEndpointURL(dataType) : QString();
    if (url.isEmpty()) {
        logDebug(0) << "Did not receive service endpoint for Data collection, It will not be sent";
        return;
    }
    logDebug(0) << "Got send data collection event for: " << dataType << ", Will be sent to ServiceEndpoint URL :"
                << endpointForLog(url);
    auto *reporter = new O1DataCollection(this, url);
    // The reporter gets the type and the payload as well as the request body, so it still has them
    // when the answer or a failure comes in.
    reporter->setPayload(dataType, dataPayload);
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIDataCollection"));
    body.insert(QStringLiteral("dataPayload"), dataPayload);
    body.insert(QStringLiteral("vmRegKey"), module->m_vmRegKey);
    const qint64 desktopId = module->getDesktopId();
    // An id of 0 means that none is known; "objectId" is then left out and not sent as 0.
    if (desktopId != 0)
        body.insert(QStringLiteral("objectId"), desktopId);
    body.insert(QStringLiteral("dataType"), dataType);
    postJsonRequest(body, reporter);
}

IAgentAPIRequest *O1WorkFlowControl::createUpdateInformationRequest(AgentModule *module)
{
    return new AgentAPIUpdateInformationRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createUpdateTemplateInfoRequest(AgentModule *module)
{
    return new AgentAPIUpdateTemplateInfoRequest(module);
}

IAgentAPIRequest *O1WorkFlowControl::createUpdateResourceUsageRequest(AgentModule *module)
{
    return new AgentAPIUpdateResourceUsageRequest(module);
}
