// AgentModule: first-boot provisioning of a clone. The deployment configuration from the
// file or the VM registration reply, the wait for sysprep, the domain join with its
// retries, and the sequencer that carries the configuration status across restarts.
#include "baseagentmodule/agentmodule.h"

#include "o1log.h"
#include "o1settingsstore.h"
#include "o1systeminfo.h"
#include "scriptmanager/o1scriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/computeridentity.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/timescale.h"

#include <QHostInfo>
#include <QJsonValue>
#include <QtDebug>

#include <memory>

namespace {

// Pause between two looks at sysprep, before vplat::scaledMs adjusts it. Both
// onCheckForSysprepCompleteStatus and onPerformVelmoraConfigCommands use it, and neither counts
// its tries: they look again until isSysprepComplete answers true.
constexpr int SysprepCheckIntervalMs = 4000;
constexpr int DomainJoinRetryMs = 10000;
// Limits the retries, not the tries: from a count of 0, the first join and 30 more make 31 tries,
// with 30 pauses of 10 s, about five minutes before scaling plus the time the joins take.
constexpr int DomainJoinRetryLimit = 30;

// Tells the join errors that can pass by themselves, once the network or a domain controller is
// back. Another code, such as 1326 for a refused logon, ends the join at the first failure unless
// sysprep is in progress.
bool provisioningRetryableJoinError(long code)
{
    switch (code) {
    case 53:     // network path not found
    case 54:     // network busy
    case 64:     // network name no longer available
    case 1355:   // domain cannot be contacted
    case 1364:   // logon server not available
    case 2699:   // DC being demoted or not reachable
        return true;
    default:
        return false;
    }
}

// A member of another JSON type counts as absent.
QString provisioningReplyText(const QJsonObject &reply, const char *name)
{
    const QJsonValue value = reply.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

// The log lines that use this tell only whether a value is present or a switch is set, so
// accounts, passwords and domain names stay out of them.
const char *provisioningBool(bool value)
{
    return value ? "true" : "false";
}

}  // namespace

// Takes the join settings from the registration reply into m_velmoraConfigMgr and saves them. A
// doNotJoinDomain of true wins over any domain fields in the same reply. A reply without a domain
// changes and saves nothing, so a configuration read earlier stays in force.
void AgentModule::readNStoreVelmoraConfigFromRegResp(const QJsonObject &response)
{
    logDebug(0) << "AgentModule::readNStoreVelmoraConfigFromRegResp";
    const QJsonValue doNotJoin = response.value(QLatin1String("doNotJoinDomain"));
    // Only a JSON boolean counts: the text "true" or the number 1 is ignored, and the domain
    // fields are read as if the member were absent.
    if (doNotJoin.isBool() && doNotJoin.toBool()) {
        logDebug(0) << "DoNotJoinDomain is set";
        m_velmoraConfigMgr.doNotJoinDomain = true;
        saveVelmoraConfigDetails();
        return;
    }
    const QString domain = provisioningReplyText(response, "domainToJoin");
    const QString ou = provisioningReplyText(response, "domainOU");
    QString user = provisioningReplyText(response, "domainUser");
    QString password = provisioningReplyText(response, "domainPWD");
    if (domain.isEmpty()) {
        logDebug(0) << "Required domain join info not provided in registration response";
        return;
    }
    m_velmoraConfigMgr.domainFQDN = domain;
    m_velmoraConfigMgr.domainOU = ou;
    // Set back explicitly, since an earlier reply or configuration may have left it true, and
    // performSetupCompleteChecks would then skip the join whatever the domain says.
    m_velmoraConfigMgr.doNotJoinDomain = false;
    m_velmoraConfigMgr.velmoraConfigPresent = true;
    m_velmoraConfigMgr.useSecureCredentials = true;
    const bool hasUser = !user.isEmpty();
    const bool hasPassword = !password.isEmpty();
    // An account without a user or a password joins nothing: the stored one stays. The
    // record takes the key the write left, from its answer, not one read back from a store
    // that may not read now. An answer that comes after this call saved the record (the
    // store refused the first try) is saved again: until then the record names the
    // credential the store still names.
    if (hasUser && hasPassword) {
        // Held through a shared pointer because the callback can run after this function's locals
        // are gone. An answer given during the call sees false and leaves the saving to the end of
        // this function; a later one sees true and saves the record itself.
        const auto returned = std::make_shared<bool>(false);
        setDomainCredentialsHelper(user, password,
                                   [this, returned](const QString &, const KeptCredential &kept) {
                                       m_velmoraConfigMgr.setVelmoraConfigCredentialsInfo(true, kept.key);
                                       m_velmoraConfigMgr.credentialsWriteError = kept.writeError;
                                       if (*returned)
                                           saveLateVelmoraConfigCredential();
                                   });
        *returned = true;
    } else {
        logDebug(0) << "Domain account incomplete in registration response, the stored one stays";
        O1SettingsStore store;
        if (store.setFile(O1Path::instance()->getUserClientSettingsStorePath()) && !store.readFailed()) {
            m_velmoraConfigMgr.setVelmoraConfigCredentialsInfo(
                true, store.getValue(QStringLiteral("credentialsKey"), QString()));
            m_velmoraConfigMgr.credentialsWriteError = store.getIntValue(QStringLiteral("credentialsWriteError"), 0);
        } else {
            // The key and write error already in the record are left alone: the defaults of a
            // store that did not read, an empty key and 0, would overwrite them with values nobody
            // stored.
            m_velmoraConfigMgr.useSecureCredentials = true;
        }
    }
    logDebug(0) << "Domain join parameters from Registration response " << " Domain User:" << provisioningBool(hasUser)
                << " PassWord:" << provisioningBool(hasPassword) << " FQDN:" << provisioningBool(!domain.isEmpty())
                << " OU :" << provisioningBool(!ou.isEmpty());
    // Comes after the credential step, so that one save covers the domain, the OU and whatever
    // credential details are known by now.
    saveVelmoraConfigDetails();
}

void AgentModule::onCheckForSysprepCompleteStatus()
{
    logDebug(0) << "AgentModule::onCheckForSysprepCompleteStatus";
    if (O1AgentUtils::isSysprepComplete()) {
        // A new round gets its quick retries back. retrySetupStepLater resets the count only when
        // the status has changed, which need not be so here.
        m_setupStepRetries = 0;
        performSetupCompleteChecks();
        return;
    }
    // While this is set, onPerformDomainJoin retries after any error code, not only the passing
    // ones, though still within DomainJoinRetryLimit.
    m_sysprepInProgress = true;
    qWarning() << "Sysprep is not complete yet, will be checked again";
    QTimer::singleShot(vplat::scaledMs(SysprepCheckIntervalMs), this, SLOT(onCheckForSysprepCompleteStatus()));
}

// Starts the join on request, outside the sequencer. Either a registration key or a VM name is
// enough to go on. A missing name or configuration ends the request without another try; only an
// unfinished sysprep is waited for, by calling this same slot again.
void AgentModule::onPerformVelmoraConfigCommands()
{
    if (vmRegKey().isEmpty() && m_vmName.isEmpty()) {
        qWarning() << "VM registration not done yet?, domain join will not be attempted";
        return;
    }
    if (!m_velmoraConfigMgr.velmoraConfigPresent) {
        qWarning() << "Required VelmoraConfig.xml is not present, it will not be attempted";
        return;
    }
    if (!O1AgentUtils::isSysprepComplete()) {
        qWarning() << "Sysprep state will be checked again";
        QTimer::singleShot(vplat::scaledMs(SysprepCheckIntervalMs), this, SLOT(onPerformVelmoraConfigCommands()));
        return;
    }
    QString domain;
    if (O1AgentUtils::o1IsMachineInDomain(domain))
        qWarning() << "VM is already part of domain, but will try to join again";
    onPerformDomainJoin();
}

// Makes one join attempt and decides what follows. Success erases the join settings, stores the
// next status and restarts the machine. Credentials that could not be read bring another try
// without limit. Other failures are retried up to the limit if they can pass, and otherwise end in
// DOMAIN_JOIN_FAILED and a report to Control. It is also the slot of its own retry timer.
void AgentModule::onPerformDomainJoin()
{
    // One join at a time: a try that comes by another way ends the one that was due.
    m_domainJoinRetryTimer.stop();
    long errorCode = 0;
    QString errorText;
    const int joined = m_velmoraConfigMgr.performDomainJoinOperation(m_vmName, errorCode, errorText);
    if (joined == 1) {
        // Done before the restart: a template flag left in the settings store would start the same
        // join again at the next start.
        clearTemplateJoinFlag();
        logDebug(0) << "Erasing domain join config details!";
        eraseVelmoraConfig();
        // The status the machine resumes from after the restart. Pending shell set-up comes first,
        // even for a migrated VM; a migrated VM with none goes straight to CONFIG_COMPLETE and so
        // skips the RunOnce script; any other VM looks for that script.
        AgentConfigStatus next = RUN_ONCE_PENDING;
        if (m_velmoraConfigMgr.isVelmoraShellSetupRequired()) {
            logDebug(0) << "More Configuration processing info present, velmora config in progress";
            next = SHELL_SETUP_PENDING;
        } else if (!m_preMigrationVMRegKey.isEmpty()) {
            logDebug(0) << "This was Domain join for migrated VM, will mark status as complete";
            next = CONFIG_COMPLETE;
        } else {
            logDebug(0) << "After reboot, check if runonce script exists";
        }
        if (!statusStoredForRestart(saveVelmoraConfigStatus(next)))
            return;
        qWarning() << "About to initiate shutdown";
        if (!O1AgentUtils::o1RestartCommand())
            qWarning() << "Failed to initiate shutdown command, manual restart might be required";
        return;
    }
    if (m_sysprepInProgress)
        qWarning() << "This machine is being sysprepped, shutdown expected anytime soon";
    m_domainJoinRetryTimer.setSingleShot(true);
    // This line runs again after each failed try. Without the unique connection every pass would
    // add a link, and one timeout would start several joins.
    connect(&m_domainJoinRetryTimer, &QTimer::timeout, this, &AgentModule::onPerformDomainJoin, Qt::UniqueConnection);
    // A credential store or a key-vault fetch that did not read knows nothing of the
    // account: the join and its values stay, and it is tried again for as long as the
    // service runs, its tries counted apart from the network's, whose limit they would
    // otherwise spend.
    if (joined == O1AgentUtils::DomainJoinCredentialsUnread) {
        retryUnreadLater(m_domainJoinUnreadTries, m_domainJoinRetryTimer,
                         QStringLiteral("The domain join stays pending: ") + errorText.trimmed() + QLatin1Char(','));
        return;
    }
    // Sysprep widens the accepted codes, not the limit. With code 1355 and a count of 29, the
    // count becomes 30 and the join is tried once more; if that fails too, 30 < 30 is false and
    // the failure below is final.
    if ((provisioningRetryableJoinError(errorCode) || m_sysprepInProgress)
        && m_domainJoinAttemptCount < DomainJoinRetryLimit) {
        ++m_domainJoinAttemptCount;
        logDebug(0) << "Domain join failed with errorCode " << errorCode;
        qWarning() << "Retry " << m_domainJoinAttemptCount << "//" << DomainJoinRetryLimit << " After "
                   << DomainJoinRetryMs / 1000;
        m_domainJoinRetryTimer.start(vplat::scaledMs(DomainJoinRetryMs));
        return;
    }
    // From here the join is given up: its settings are erased, and a template's flag is cleared so
    // that the next start does not repeat it. The stored DOMAIN_JOIN_FAILED lets
    // performSetupCompleteChecks go on later if the machine is found in a domain after all.
    clearTemplateJoinFlag();
    logDebug(0) << "Erasing domain join config details!";
    eraseVelmoraConfig();
    saveVelmoraConfigStatus(DOMAIN_JOIN_FAILED);
    qWarning() << "Failed domain join attempt will be reported to Control";
    Q_EMIT updateConfigErrorToControl(errorText);
}

// Prepares the shared state for a template and then takes the same path as a clone's join, retries
// included. The error route, OU, name and running flag must all be in place before
// onPerformDomainJoin, which reads them or leads to code that does.
void AgentModule::performDomainJoinForTemplate()
{
    logDebug(0) << "Template domain join will be performed";
    if (O1WorkFlowControl *workflow = m_workFlowControl) {
        // The ordinary handler is taken off first, as otherwise one failure would reach Control
        // both as a clone's error and as a template's.
        disconnect(this, &AgentModule::updateConfigErrorToControl, workflow,
                   &O1WorkFlowControl::onUpdateConfigErrorToControl);
        // Queued, so the handler runs from the workflow object's event loop and not in the middle
        // of the join code. Unique, so a second template join does not have its error reported
        // twice.
        connect(this, &AgentModule::updateConfigErrorToControl, workflow,
                &O1WorkFlowControl::onUpdateTemplateConfigErrorToControl,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    }
    // An empty template OU leaves the configured one in place.
    if (!m_velmoraConfigMgr.templateJoinOU.isEmpty())
        m_velmoraConfigMgr.domainOU = m_velmoraConfigMgr.templateJoinOU;
    setSharedText(m_vmName, m_templateVMName);
    // Must be set before the join: clearTemplateJoinFlag returns at once without it, and the flag
    // in the store would outlive a join that has ended.
    m_templateJoinRunning = true;
    onPerformDomainJoin();
}

// Can be called repeatedly. m_templateDomainJoinAfterUpgrade tells that a join is still due,
// m_templateJoinRunning that it has been started; a call made while a retry is pending must not
// start another join beside it.
void AgentModule::onCheckAndDomainJoinTemplate()
{
    if (!m_templateDomainJoinAfterUpgrade)
        return;
    // The flag stays until the join answered: a join that waits for its credential is
    // still due, in this start and at the next one.
    if (m_templateJoinRunning) {
        logDebug(0) << "Template domain join is under way already";
        return;
    }
    logDebug(0) << "Template domain join flag is set for upgrade";
    performDomainJoinForTemplate();
}

// Called when a join has ended, by success or by final failure, and not on the retry paths. For a
// join that is not a template's it does nothing.
void AgentModule::clearTemplateJoinFlag()
{
    if (!m_templateJoinRunning)
        return;
    m_templateJoinRunning = false;
    if (!m_templateDomainJoinAfterUpgrade)
        return;
    // Cleared in memory before the store is written, so this run does not start the join again
    // even if the write fails.
    m_templateDomainJoinAfterUpgrade = false;
    if (!storeSettings({{QStringLiteral("templateDomainJoinAfterUpgrade"), QStringLiteral("0")}}))
        qWarning() << "The template's join flag could not be cleared: the join runs again at the next start";
}

void AgentModule::removeLocalGroupInfo()
{
    qWarning() << "Remove local group info";
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    // The count has to be read before its key is removed, since it tells which numbered entries
    // exist: a count of 3 removes localGroupInfo0 to localGroupInfo2. A missing count reads as 0
    // and removes no entry.
    const int count = store.getIntValue(QStringLiteral("localGroupInfoCount"), 0);
    store.remove(QStringLiteral("localGroupInfoCount"));
    for (int n = 0; n < count; ++n)
        store.remove(QStringLiteral("localGroupInfo") + QString::number(n));
    // The groups were joined: entries that stay only join them again at a later start.
    if (!store.writeToFile())
        qWarning() << "The local group info could not be removed from the settings store, it stays";
}

// The status changes in memory first, so the sequencer goes on in this run even when the store
// refuses it. False means that a restart would come back to an older status; callers about to
// restart must therefore pass the result to statusStoredForRestart.
bool AgentModule::saveVelmoraConfigStatus(const AgentConfigStatus status)
{
    m_configStatus = status;
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file, unable to read Velmora Config";
        return false;
    }
    // Stored as the decimal number of the enum value, so renumbering AgentConfigStatus would give
    // statuses already stored on machines another meaning.
    const QString text = QString::number(int(status));
    store.setValue(QStringLiteral("configStatus"), text);
    logDebug(0) << "Going to save VelmoraConfig Status value to storage " << text;
    return store.writeToFile();
}

// A failure is only logged: the callers get no result and move the status on regardless.
void AgentModule::renameComputerToVMName()
{
    if (vplat::Host::instance().identity().setPhysicalDnsHostname(m_vmName))
        logDebug(0) << "Set computer name SUCCEEDED";
    else
        qWarning() << "Set computer name failed with error: ["
                   << vplat::systemMessageText(vplat::lastError()).trimmed() << "]";
}

// A restart comes back to the stored status: one that could not be stored would bring the
// machine back to the step it has just done, and to it again after every restart.
bool AgentModule::statusStoredForRestart(bool stored)
{
    if (stored)
        return true;
    qWarning() << "Configuration status could not be stored, the machine is not restarted";
    // saveVelmoraConfigStatus has already changed m_configStatus, so the message names the status
    // that did not reach the store, not the older one still in it.
    Q_EMIT updateConfigErrorToControl(QStringLiteral("Configuration status %1 could not be stored, the machine was "
                                                     "not restarted")
                                          .arg(m_configStatus));
    return false;
}

// Answers -1 when the look itself failed, 1 when the script exists, and otherwise what the script
// manager found. Without a script manager the answer is 0, so callers that got 1 may use
// m_scriptManager without a null check. The script is passed by reference because choosing its
// form can change it.
int AgentModule::lookAtSetupScript(O1VelmoraConfigMgr::O1ScriptDetails &script)
{
    if (!O1VelmoraConfigMgr::chooseScriptForm(script))
        return -1;
    return m_scriptManager ? m_scriptManager->checkIfScriptExists(script) : 0;
}

// Shared pacing for steps that wait on something unreadable: quick tries up to the limit, then
// slow ones without end. The caller owns the counter and the timer, and must have made the timer
// single-shot and connected it; this function only starts it.
void AgentModule::retryUnreadLater(int &tries, QTimer &timer, const QString &pending)
{
    // Past the first slow try the count stays: it only tells the pace.
    if (tries <= kSetupStepRetryLimit + 1)
        ++tries;
    const int pauseMs = tries <= kSetupStepRetryLimit ? kSetupStepRetryMs : kSetupStepSlowRetryMs;
    timer.start(vplat::scaledMs(pauseMs));
    if (tries <= kSetupStepRetryLimit)
        qWarning().noquote() << pending + " tried again in" << pauseMs / 1000 << "seconds (" << tries << "/"
                             << kSetupStepRetryLimit << ")";
    else if (tries == kSetupStepRetryLimit + 1)
        qWarning().noquote() << pending + " tried again every" << pauseMs / 60000
                             << "minutes for as long as the service runs";
    else
        logDebug(0).noquote() << pending + " tried again in" << pauseMs / 60000 << "minutes";
}

void AgentModule::retrySetupStepLater(const char *step, const char *unread)
{
    // The count belongs to one status. When another step is the one that cannot be read, it starts
    // with its own quick tries and does not inherit the slow pace of the step before.
    if (m_setupStepRetryStatus != m_configStatus) {
        m_setupStepRetryStatus = m_configStatus;
        m_setupStepRetries = 0;
    }
    m_setupStepRetryTimer.setSingleShot(true);
    connect(&m_setupStepRetryTimer, &QTimer::timeout, this, &AgentModule::onRetrySetupStep, Qt::UniqueConnection);
    retryUnreadLater(m_setupStepRetries, m_setupStepRetryTimer,
                     QLatin1String(step) + QLatin1Char(' ') + QLatin1String(unread)
                         + QStringLiteral(", the step stays at status ") + QString::number(m_configStatus)
                         + QStringLiteral(" and is"));
}

void AgentModule::onRetrySetupStep()
{
    // The status moved on by another way meanwhile: that way ran the checks.
    if (m_configStatus == m_setupStepRetryStatus)
        performSetupCompleteChecks();
}

// The flag in memory is set only once the settings store has opened; if it does not open, set-up
// still counts as incomplete in this run.
void AgentModule::setInitialSetupComplete()
{
    logDebug(0) << "Initial Setup is complete, VM ready for monitoring";
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file, unable to read Velmora Config";
        return;
    }
    m_initialSetupComplete = true;
    // Already stored by an earlier run, so the file is not written again.
    if (store.getIntValue(QStringLiteral("initialSetupComplete"), 0) != 0)
        return;
    store.setIntValue(QStringLiteral("initialSetupComplete"), 1);
    // Kept in memory for this run; the next start sets it again once monitoring starts.
    if (!store.writeToFile())
        qWarning() << "The initial set-up's completion could not be stored";
}

// Only logs the outcome. The lookup is made to trigger DNS traffic for the machine's own name, and
// no step waits for its answer.
void AgentModule::onFQDNResolveResult(QHostInfo host)
{
    if (host.error() != QHostInfo::NoError) {
        qWarning() << "DNS Propogation trigger unable to resolve " << host.hostName()
                   << "IP address. Lookup failed:" << host.errorString();
        return;
    }
    logDebug(0) << "DNS Propogation trigger:" << host.hostName() << "has" << host.addresses();
}

// The sequencer: acts on m_configStatus, saves the next status and goes on by fallthrough or by
// calling itself. It stops where something else must happen first: a script run, a restart, a
// retry timer or a failure. Since each status is also stored, a restart resumes at that step. A
// joined clone typically passes PRE_SETUP_DONE, DOMAIN_JOIN_PENDING, a restart, RUN_ONCE_PENDING,
// RUN_ONCE_DONE and CONFIG_COMPLETE.
void AgentModule::performSetupCompleteChecks()
{
    logDebug(0) << "AgentModule::performSetupCompleteChecks" << "with Config status [" << m_configStatus << "]";
    // This call does the work a pending retry was waiting to do; left running, the timer would
    // bring the checks round a second time.
    m_setupStepRetryTimer.stop();
    O1VelmoraConfigMgr &config = m_velmoraConfigMgr;
    switch (m_configStatus) {
    case CONFIG_COMPLETE:
        logDebug(0) << "Calling register DNS";
        O1AgentUtils::o1RegisterDNS();
        vplat::NetworkFacts().lookupHost(O1SystemInfo::getFQDN(), this, SLOT(onFQDNResolveResult(QHostInfo)));
        logDebug(0) << "Sysprep complete, now start Update VM Info";
        startUpdateVMInfo();
        return;
    case SHELL_SETUP_PENDING:
        qWarning() << "Going to add domain users to local group";
        // Without as_const, a range-for over a non-const Qt container may detach it and copy all
        // its entries.
        for (const O1VelmoraConfigMgr::O1LocalGroupJoin &entry : std::as_const(config.localGroupInfo)) {
            // Builds the DOMAIN\account form: domain EXAMPLE and account ops give EXAMPLE\ops.
            const QString member = entry.domain + QLatin1Char('\\') + entry.domainAccountName;
            logDebug(0) << "Going to add " << member << " to : " << entry.localGroup;
            QString errorText;
            if (!O1AgentUtils::o1LocalGroupAddMembers(entry.localGroup, member, errorText))
                qWarning() << "Failed to add users to local groups";
        }
        removeLocalGroupInfo();
        saveVelmoraConfigStatus(RUN_ONCE_PENDING);
        [[fallthrough]];
    case RUN_ONCE_PENDING: {
        logDebug(0) << "Run once script execution pending";
        // The step is done with once the look answered: a look that failed would skip the
        // script for good.
        const int exists = lookAtSetupScript(config.runOnceScript);
        if (exists == -1) {
            retrySetupStepLater("RunOnce", kScriptUnread);
            return;
        }
        // Copied after the look, because lookAtSetupScript may have changed the script details
        // through its reference.
        const O1VelmoraConfigMgr::O1ScriptDetails script = config.runOnceScript;
        // Stored before the script starts: if the script itself restarts the machine, the next
        // start finds RUN_ONCE_DONE and does not run it again.
        saveVelmoraConfigStatus(RUN_ONCE_DONE);
        if (exists == 1) {
            // Set before the start, so that a failed start can replace 2 with 3. In both cases the
            // sequencer stops here until it is called again.
            setRunOnceRunStatus(2, QStringLiteral("File found and executed"));
            if (!m_scriptManager->executeSetupScript(script))
                setRunOnceRunStatus(3, QStringLiteral("File found and executed, but failed to start"));
            return;
        }
        setRunOnceRunStatus(1, QStringLiteral("File does not exist"));
        [[fallthrough]];
    }
    case RUN_ONCE_DONE:
        logDebug(0) << "Run once done..";
        saveVelmoraConfigStatus(CONFIG_COMPLETE);
        performSetupCompleteChecks();
        return;
    case PRE_SETUP_DONE: {
        // The script is looked at before the join is decided and saved: a look that failed
        // leaves the step, rename included, for its next try.
        const int exists = lookAtSetupScript(config.setupCompleteScript);
        if (exists == -1) {
            retrySetupStepLater("SetupComplete", kScriptUnread);
            return;
        }
        // Only the last branch below can lead to the restart further down, so only that branch
        // records whether its save succeeded; the join branches ignore theirs.
        bool statusStored = true;
        // An Azure AD join goes before a domain join: with a configuration present,
        // isAADJoinRequired true and doNotJoinDomain false, the status becomes AAD_JOIN_PENDING.
        if (config.velmoraConfigPresent && isAADJoinRequired()) {
            saveVelmoraConfigStatus(AAD_JOIN_PENDING);
        } else if (config.velmoraConfigPresent && !config.doNotJoinDomain) {
            saveVelmoraConfigStatus(DOMAIN_JOIN_PENDING);
        } else {
            logDebug(0) << "DomainJoin not required" << ", about to set computer name to : " << m_vmName;
            // Renamed here because no join follows; on the domain path the name is handed to
            // performDomainJoinOperation instead.
            renameComputerToVMName();
            logDebug(0) << "Setup complete will be run next";
            statusStored = saveVelmoraConfigStatus(CONFIG_COMPLETE);
        }
        const O1VelmoraConfigMgr::O1ScriptDetails script = config.setupCompleteScript;
        if (exists == 1) {
            setSetupCompleteRunStatus(2, QStringLiteral("File found and executed"));
            if (!m_scriptManager->executeSetupScript(script))
                setSetupCompleteRunStatus(3, QStringLiteral("File found and executed, but failed to start"));
            return;
        }
        setSetupCompleteRunStatus(1, QStringLiteral("File does not exist"));
        // Without a script to wait for, the status just saved is acted on at once. The restart is
        // left for a machine that is told not to join a domain and needs no Azure AD join, and
        // only if CONFIG_COMPLETE reached the store.
        if (!config.doNotJoinDomain || isAADJoinRequired()) {
            performSetupCompleteChecks();
        } else if (statusStoredForRestart(statusStored)) {
            qWarning() << "About to initiate shutdown";
            if (!O1AgentUtils::o1RestartCommand())
                qWarning() << "Failed to initiate shutdown command, manual restart might be required";
        }
        return;
    }
    case SETUP_COMPLETE_DONE:
        logDebug(0) << "Velmora Config processing required:" << provisioningBool(config.velmoraConfigPresent)
                    << " DoNotJoinDomain :" << provisioningBool(config.doNotJoinDomain) << " DoNotJoinAAD : "
                    << provisioningBool(config.doNotJoinAAD);
        // The same choice as in PRE_SETUP_DONE, in the same order, but without the look at the
        // script and the rename.
        if (config.velmoraConfigPresent && isAADJoinRequired()) {
            saveVelmoraConfigStatus(AAD_JOIN_PENDING);
            performSetupCompleteChecks();
            return;
        }
        if (!config.velmoraConfigPresent || config.doNotJoinDomain) {
            logDebug(0) << "Setup complete done, domain join NOT required";
            const bool statusStored = saveVelmoraConfigStatus(CONFIG_COMPLETE);
            // A machine told not to join restarts before it goes on, while one that merely has no
            // configuration continues to CONFIG_COMPLETE in this run.
            if (config.doNotJoinDomain) {
                if (!statusStoredForRestart(statusStored))
                    return;
                qWarning() << "About to initiate shutdown";
                if (!O1AgentUtils::o1RestartCommand())
                    qWarning() << "Failed to initiate shutdown command, manual restart might be required";
            } else {
                performSetupCompleteChecks();
            }
            return;
        }
        saveVelmoraConfigStatus(DOMAIN_JOIN_PENDING);
        [[fallthrough]];
    // Reached by fallthrough or directly after a restart. The status stays here during the join's
    // retries, so a service that stops between two tries takes the join up again when it next runs
    // these checks.
    case DOMAIN_JOIN_PENDING:
        if (config.velmoraConfigPresent && !config.doNotJoinDomain) {
            qWarning() << "Domain join is pending, it'll be performed now";
            onPerformDomainJoin();
            return;
        }
        // The configuration is absent or forbids the join although the status asks for one;
        // waiting would lead nowhere, so the set-up is completed without it.
        logDebug(0) << "Setup complete done, domain join NOT required";
        saveVelmoraConfigStatus(CONFIG_COMPLETE);
        performSetupCompleteChecks();
        return;
    // Not a dead end: each call looks at the domain membership again. If the machine is in a
    // domain by now, the sequence goes on as after a successful join, but without a restart.
    case DOMAIN_JOIN_FAILED: {
        qWarning() << "(Domain) Configuration: failed @last attempt: " << m_configStatus;
        QString domain;
        if (!O1AgentUtils::o1IsMachineInDomain(domain)) {
            qWarning() << "VM monitoring will not start ";
            return;
        }
        qWarning() << "VM may have joined domain externally, will continue with rest of config";
        AgentConfigStatus next = RUN_ONCE_PENDING;
        if (config.isVelmoraShellSetupRequired()) {
            logDebug(0) << "More Configuration processing info present, velmora config in progress";
            next = SHELL_SETUP_PENDING;
        }
        saveVelmoraConfigStatus(next);
        performSetupCompleteChecks();
        return;
    }
    // This status and RUN_ONCE_FAILED end the sequence: nothing is saved or scheduled, so
    // CONFIG_COMPLETE, where startUpdateVMInfo is called, is not reached from here.
    case SETUP_COMPLETE_FAILED:
        qWarning() << "(SetupComplete) Configuration: failed with Fatal error, VM monitoring will not start ";
        return;
    case RUN_ONCE_FAILED:
        qWarning() << "(RunOnce) Configuration: failed with Fatal error, VM monitoring will not start ";
        return;
    default:
        return;
    }
}
