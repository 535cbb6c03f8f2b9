/*
 * Reads VelmoraConfig.xml into the fields of the record, moves its domain or key-vault secret into
 * the credential store, and later runs the domain join or the removal from the directory with the
 * stored entry. readVelmoraConfig walks the document once, hands each known component to its
 * reader, then stores the credentials and wipes the secrets. A new store entry gets a name of its
 * own, and the one it replaces is remembered until the record has been saved:
 * listReplacedCredentials goes with that save, settleReplacedCredentials takes its outcome. The
 * setVelmoraConfig functions fill the same fields from values the caller already has.
 */
#include "util/o1velmoraconfigmgr.h"

#include "o1log.h"
#include "o1security.h"
#include "o1storedfile.h"
#include "o1systeminfo.h"
#include "util/o1adsutils.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/credentialstore.h"
#include "vplat/errors.h"

#include <QStringList>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtDebug>

#include <exception>
#include <functional>
#include <memory>

namespace {

// The first two names have no suffix because chooseConfigScriptForm picks .ps1 or .cmd for them;
// the other two scripts exist in the .ps1 form alone.
const QString kSetupCompleteBase = QStringLiteral("VLSetupComplete");
const QString kRunOnceBase = QStringLiteral("VLRunOnce");
const QString kPreSetupCompleteScript = QStringLiteral("VLPreSetupComplete.ps1");
const QString kCustomStartupScript = QStringLiteral("VLCustomStartup.ps1");

// A flag of the file: a decimal integer; anything else, or a number beyond 32 bits, is 0.
int configElementInt(QXmlStreamReader &reader)
{
    bool ok = false;
    // "1" gives 1, while "true" gives 0, so a flag has to be written as a number. readElementText
    // also moves the reader to the element's end tag, which readConfigComponent counts on.
    const int value = reader.readElementText().toInt(&ok, 10);
    return ok ? value : 0;
}

// Lets the log say whether a value is present without writing the value itself.
const char *configBoolText(bool value)
{
    return value ? "true" : "false";
}

const QString kPowerShellSuffix = QStringLiteral(".ps1");
const QString kCommandSuffix = QStringLiteral(".cmd");

// The ".ps1" form of a set-up script when it is there, its ".cmd" form when the system
// says that the ".ps1" is not. A look that fails tells neither: the path stays the ".ps1"
// form, marked for the choice to be made again, so that a failed look never picks a form
// that is not there.
void chooseConfigScriptForm(O1VelmoraConfigMgr::O1ScriptDetails &script, const QString &powershell)
{
    // Set before the look, so that the Read and the Unread outcome both leave the .ps1 path in
    // place.
    script.scriptPath = powershell;
    switch (o1settings::lookAtFile(powershell)) {
    case o1settings::StoredFile::Read:
        script.formUnread = false;
        return;
    case o1settings::StoredFile::Absent:
        logDebug(0) << "Powershell does not exist " << powershell;
        // Cuts the four characters of ".ps1" and adds the other suffix: ".../VLRunOnce.ps1"
        // becomes ".../VLRunOnce.cmd". The .cmd file is not looked for. chooseScriptForm passes
        // script.scriptPath itself as powershell, so this assignment changes both, and nothing
        // after it may use powershell as the old path.
        script.scriptPath = powershell.left(powershell.size() - kPowerShellSuffix.size()) + kCommandSuffix;
        script.formUnread = false;
        return;
    case o1settings::StoredFile::Unread:
        break;
    }
    // Taken before the warning is written, since logging may itself change the last error.
    const vplat::Win32Error error = vplat::lastError();
    qWarning() << "Whether the script is a .ps1 or a .cmd is not known, the look at" << powershell
               << "failed:" << error << vplat::systemMessageText(error).trimmed();
    script.formUnread = true;
}

// Overwrites every unit in the text's own storage, so that copies that still share it
// lose the secret too; the length stays.
void configWipeInPlace(QString &secret)
{
    if (secret.isEmpty())
        return;
    // Texts from static data cannot be written; they hold no secret read at run time.
    QChar *units = secret.data_ptr()->isMutable() ? const_cast<QChar *>(secret.constData()) : secret.data();
    // The pointer comes from constData, because data() would first detach a shared text and leave
    // the other copies with the secret. "abcd" becomes "0000" in each copy that shares the
    // storage.
    for (qsizetype i = 0; i < secret.size(); ++i)
        units[i] = QLatin1Char('0');
}

// One pass over a component, from its start tag to its end tag (or the end or an error of
// the document). Every token is examined, so an end tag right after another one still
// counts. onStart gets the lower-cased name of each start tag, onEnd that of each end tag
// other than the component's. true when the component's end tag was reached.
template <typename OnStart, typename OnEnd>
bool readConfigComponent(QXmlStreamReader &reader, const char *closing, bool scriptSetup, OnStart onStart,
                         OnEnd onEnd)
{
    // The reader comes in standing on the component's start tag, and the token is examined before
    // the next one is read, so onStart is first called with "component", a name that none of the
    // callbacks here acts on.
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.isEndElement()) {
            if (scriptSetup)
                qWarning() << "End element name: '" << reader.name() << "'";
            else
                qWarning() << "element name: '" << reader.name() << "'";
            const QString name = reader.name().toString().toLower();
            if (name == QLatin1String("component")) {
                logDebug(0) << closing;
                return true;
            }
            onEnd(name);
        } else if (reader.isStartElement()) {
            if (!scriptSetup)
                qWarning() << "element name: '" << reader.name() << "'";
            onStart(reader.name().toString().toLower());
        }
        // When a callback has read a value, the reader stands on that value's end tag and this
        // step goes past it. In "<Domain>CORP</Domain></DomainAccount>" onEnd therefore hears of
        // domainaccount but not of domain. An element that no callback reads does report its end
        // tag.
        reader.readNext();
    }
    // The document ended or broke off inside the component. The callers here do not use the
    // result, so the values read up to that point stay in the record.
    return false;
}

// The record names the new target; the one it names now (with its write error) waits to be
// settled, unless an unsettled one waits already: then the current target is a new entry
// that nothing names, and it goes.
template <typename Replaced>
void replaceCredentialTarget(QString &current, long &writeError, std::optional<Replaced> &replaced,
                             const QString &target, quint32 type)
{
    // With A in the record, a write of B remembers A and names B. A write of C before the save is
    // settled deletes B, names C and still remembers A, the entry that the saved record may name.
    // An empty A is remembered too: it says that no entry was named before.
    if (!replaced)
        replaced = Replaced{current, writeError};
    else
        O1AgentUtils::deleteCredentialOrList(type, current);
    current = target;
    writeError = 0;
}

// A write the store still refused keeps the credential the record names; where it names
// none, the refusal's code takes its place, for the join to report.
void keepRefusedCredential(const QString &current, long &writeError, long refusal)
{
    qWarning() << "The credential store refused the write for good:" << refusal
               << (current.isEmpty() ? "its code is kept for the join" : "the stored credential stays");
    // An existing entry still serves the join, so its error stays untouched;
    // performDomainJoinOperation looks at the code where there is no key to use.
    if (current.isEmpty())
        writeError = refusal;
}

// Puts the replaced entry on the store's list of credentials to delete instead of deleting it at
// once, because the saved record names it until the new one is written. An empty key names no
// entry, and a key equal to the current one is in use again, so neither is listed.
template <typename Replaced>
void listReplacedCredential(O1SettingsStore &store, const QString &current, const std::optional<Replaced> &replaced,
                            quint32 type)
{
    if (replaced && !replaced->key.isEmpty() && replaced->key != current)
        O1AgentUtils::listCredentialToDelete(store, type, replaced->key);
}

// Ends the wait that replaceCredentialTarget began. With A replaced by B, a successful save keeps
// B and forgets A; a failed one deletes B and brings back A with its write error, so that the
// record in memory agrees again with the saved one. Without a replacement there is nothing to do.
template <typename Replaced>
void settleCredentialTarget(QString &current, long &writeError, std::optional<Replaced> &replaced, bool stored,
                            quint32 type)
{
    if (!replaced)
        return;
    if (!stored) {
        // When the record names the old entry again, deleting the current target would remove the
        // very entry that is brought back below.
        if (current != replaced->key)
            O1AgentUtils::deleteCredentialOrList(type, current);
        current = replaced->key;
        writeError = replaced->writeError;
    }
    // Emptied in both cases, so that the next write remembers the target that is current by then.
    replaced.reset();
}

}  // namespace

// The script paths are set here already, so that they can be used even when no configuration file
// is ever read.
O1VelmoraConfigMgr::O1VelmoraConfigMgr()
{
    setVLSetupScriptPath();
}

// Runs at construction and again on each read of the configuration, so that a script which
// appeared or went in between gets the right form. For the first two scripts it looks at the disk,
// and a failed look leaves formUnread set for chooseScriptForm to settle.
void O1VelmoraConfigMgr::setVLSetupScriptPath()
{
    O1Path *paths = O1Path::instance();
    const QString config = paths->getConfigPath();
    chooseConfigScriptForm(setupCompleteScript, config + QLatin1Char('/') + kSetupCompleteBase + kPowerShellSuffix);
    chooseConfigScriptForm(runOnceScript, config + QLatin1Char('/') + kRunOnceBase + kPowerShellSuffix);
    preSetupCompleteScript.scriptPath = paths->getScriptsPath() + QLatin1Char('/') + kPreSetupCompleteScript;
    // Put back before the components are parsed, so that the flag is on only when the file being
    // read turns it on.
    preSetupCompleteScript.stopOnFailure = false;
    customStartupScript.scriptPath = config + QLatin1Char('/') + kCustomStartupScript;
}

// Call this before running a set-up script and leave the script alone while it returns false. It
// looks again only while the form is unknown; scriptPath is then still the .ps1 path, which is
// what the look needs. A form once chosen stays until setVLSetupScriptPath runs again.
bool O1VelmoraConfigMgr::chooseScriptForm(O1ScriptDetails &script)
{
    if (script.formUnread)
        chooseConfigScriptForm(script, script.scriptPath);
    return !script.formUnread;
}

// Returns true once the file's bytes were read, even when the XML breaks off later: what was
// parsed before the error is kept and its credentials are stored. On false, configUnread tells the
// two cases apart: it is true for a file that is there but did not read, and false for a missing
// one.
bool O1VelmoraConfigMgr::readVelmoraConfig(const QString &path)
{
    logDebug(0) << "Going to read VelmoraConfig.xml values";
    // One read tells a missing file from one that is there: a file that did not read may
    // hold the deployment's whole configuration, and nothing may take it for absent.
    // Nothing of the record goes before it read, so that no emptied configuration is
    // stored over the good one.
    QByteArray content;
    switch (o1settings::readStoredFile(path, kMaxConfigBytes, &content, "Couldn't open ")) {
    case o1settings::StoredFile::Absent:
        qWarning() << "Config File " << path << " does not exist, domain join will not be attempted ";
        velmoraConfigPresent = false;
        configUnread = false;
        return false;
    case o1settings::StoredFile::Unread:
        // The record, velmoraConfigPresent included, stays as it was, so an earlier good
        // configuration remains in force while the caller tries again.
        configUnread = true;
        return false;
    case o1settings::StoredFile::Read:
        break;
    }
    configUnread = false;
    // From here the old values go, so that an element missing from the new file leaves an empty
    // text and not the one of an earlier read. The integer flags and the credential keys are not
    // among them: they keep their value until the file or a setter changes them.
    domainFQDN = QString();
    adminPassword = QString();
    adminUserName = QString();
    domainOU = QString();
    adminDomain = QString();
    keyVaultName = QString();
    keyVaultAppKey = QString();
    keyVaultAppId = QString();
    localGroupInfo.clear();
    velmoraConfigPresent = true;
    setVLSetupScriptPath();

    QXmlStreamReader reader(content);
    qWarning() << "File opened : " << path;
    qWarning() << "Encoding: " << reader.documentEncoding();

    // A component reader returns with the reader on the component's end tag, and readNext goes on
    // from there to the next one. An XML error ends the loop, as the end of the document does.
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNext();
        if (!reader.isStartElement()) {
            if (reader.hasError())
                qWarning() << "XML error: " << reader.errorString();
            else if (reader.atEnd())
                qWarning() << "Reached end, done";
            continue;
        }
        qWarning() << "element name: '" << reader.name() << "'";
        if (reader.name().toString().toLower() != QLatin1String("component"))
            continue;
        // Lower-cased, so "Velmora-DomainJoin" matches "velmora-domainjoin"; the names compared
        // below have to be written in lower case. It is a copy, so the tests that follow a
        // component reader still see the same name although the reader has moved on.
        const QString component = reader.attributes().value(QLatin1String("name")).toString().toLower();
        if (component == QLatin1String("velmora-domainjoin")) {
            // The exception is caught per component: the fields set before it stay, and the loop
            // goes on with the rest of the document.
            try {
                readDomainJoin(reader);
            } catch (const std::exception &) {
                qWarning() << "Exception during domain info setup reading";
            }
        }
        if (component == QLatin1String("velmora-template-domainjoin")) {
            try {
                readTemplateDomainJoin(reader);
            } catch (const std::exception &) {
                qWarning() << "Exception during template domain info setup reading";
            }
        }
        if (component == QLatin1String("velmora-aad-domainjoin")) {
            try {
                readAADDomainJoin(reader);
            } catch (const std::exception &) {
                qWarning() << "Exception during domain info setup reading";
            }
        }
        if (component == QLatin1String("velmora-shell-setup")) {
            try {
                readShellSetup(reader);
            } catch (const std::exception &) {
                qWarning() << "Exception during shell info setup reading";
            }
            logDebug(0) << "Shell Setup Information read: " << localGroupInfo.size();
            for (const O1LocalGroupJoin &entry : std::as_const(localGroupInfo))
                logDebug(0) << "Domain Name:" << entry.domain << "Domain Account Name:" << entry.domainAccountName
                            << "Local Group Name:" << entry.localGroup;
        }
        if (component == QLatin1String("velmora-script-setup")) {
            try {
                readScriptSetup(reader);
            } catch (const std::exception &) {
                qWarning() << "Exception during script info setup reading";
            }
        }
    }

    logDebug(0) << "Domain join parameters from VelmoraConfig.xml: " << " Secured Credential: "
                << configBoolText(useSecureCredentials) << " Admin:" << configBoolText(!adminDomain.isEmpty()) << "//"
                << configBoolText(!adminUserName.isEmpty()) << " FQDN:" << configBoolText(!domainFQDN.isEmpty())
                << " OU :" << configBoolText(!domainOU.isEmpty()) << " KeyVault :"
                << configBoolText(!keyVaultName.isEmpty());
    // The reader shares the bytes of content. Clearing it first drops that share, so that cleanse
    // does not work on an array the reader still holds.
    reader.clear();
    o1works::cleanse(content);
    // Has to run before wipeSecrets, as it takes its copies of the password and the key-vault pair
    // from the fields. With an owner set, the write may still be going on when this function
    // returns.
    storeCredentials();
    wipeSecrets();
    return true;
}

// The three flags open a section and stay set to the component's end, since end tags are ignored
// here. Order counts, not nesting: Credentials and KeyVaultCredentials open only after
// Identification has been seen, and values that come before their section are skipped.
void O1VelmoraConfigMgr::readDomainJoin(QXmlStreamReader &reader)
{
    bool identification = false;
    bool credentials = false;
    bool keyVault = false;
    readConfigComponent(
        reader, "Done reading Domain Join", false,
        [&](const QString &name) {
            // Needs no open section: the directive counts wherever it stands in the component.
            if (name == QLatin1String("donotjoindomain"))
                doNotJoinDomain = configElementInt(reader) != 0;
            if (name == QLatin1String("identification"))
                identification = true;
            if (identification && name == QLatin1String("credentials"))
                credentials = true;
            if (identification && name == QLatin1String("keyvaultcredentials"))
                keyVault = true;
            if (credentials) {
                if (name == QLatin1String("usesecurecredentials"))
                    useSecureCredentials = configElementInt(reader) != 0;
                if (name == QLatin1String("admindomain"))
                    adminDomain = reader.readElementText();
                if (name == QLatin1String("adminusername"))
                    adminUserName = reader.readElementText();
                // Taken exactly as written, because blanks can be part of a password; the user
                // name and its domain are trimmed later, when the account name is put together.
                if (name == QLatin1String("password"))
                    adminPassword = reader.readElementText();
            }
            if (keyVault) {
                // Only 1 asks for the stored key-vault credential.
                if (name == QLatin1String("usesecurecredentials"))
                    useSecureKeyVaultCredentials = configElementInt(reader) == 1;
                if (name == QLatin1String("keyvaultname"))
                    keyVaultName = reader.readElementText();
                if (name == QLatin1String("appid"))
                    keyVaultAppId = reader.readElementText();
                if (name == QLatin1String("appkey"))
                    keyVaultAppKey = reader.readElementText();
            }
            if (identification && name == QLatin1String("machineobjectou"))
                domainOU = reader.readElementText();
            // Trimmed, so that a JoinDomain holding nothing but blanks becomes empty and
            // performDomainJoinOperation reports missing join details instead of trying to join.
            if (identification && name == QLatin1String("joindomain"))
                domainFQDN = reader.readElementText().trimmed();
        },
        [](const QString &) {});
}

// Both elements have names of their own within this component, so no section has to be tracked and
// they are taken at whatever depth they stand.
void O1VelmoraConfigMgr::readTemplateDomainJoin(QXmlStreamReader &reader)
{
    readConfigComponent(
        reader, "Done reading Template Domain Join", false,
        [&](const QString &name) {
            if (name == QLatin1String("needsdomainjoin"))
                needsTemplateJoin = configElementInt(reader) != 0;
            if (name == QLatin1String("machineobjectou"))
                templateJoinOU = reader.readElementText().trimmed();
        },
        [](const QString &) {});
    logDebug(0) << "Template join settings: " << "Needs template join :" << needsTemplateJoin << " Template join OU:"
                << templateJoinOU;
}

// "name" is too general to be taken anywhere, so it counts only after a Package element has been
// seen. The name attribute of the component itself is no element and does not reach the callback.
// With several names after Package the last one stays.
void O1VelmoraConfigMgr::readAADDomainJoin(QXmlStreamReader &reader)
{
    bool package = false;
    readConfigComponent(
        reader, "Done reading AAD Domain Join", false,
        [&](const QString &name) {
            if (name == QLatin1String("package"))
                package = true;
            if (package && name == QLatin1String("name"))
                aadPackageName = reader.readElementText().trimmed();
            if (name == QLatin1String("donotjoinaad"))
                doNotJoinAAD = configElementInt(reader) != 0;
        },
        [](const QString &) {});
    logDebug(0) << "AAD join settings: " << "Package file name:" << aadPackageName << " Do not join AAD:"
                << doNotJoinAAD;
}

// Collects one account at a time in current and appends it at the end tag of DomainAccount. The
// end tags of Domain, DomainAccountName and LocalGroup are consumed with their values, so they do
// not close the entry early.
void O1VelmoraConfigMgr::readShellSetup(QXmlStreamReader &reader)
{
    bool list = false;
    bool account = false;
    O1LocalGroupJoin current;
    readConfigComponent(
        reader, "Done reading Shell Setup ", false,
        [&](const QString &name) {
            if (name == QLatin1String("domainaccountlist"))
                list = true;
            if (list && name == QLatin1String("domainaccount"))
                account = true;
            if (account) {
                if (name == QLatin1String("domain"))
                    current.domain = reader.readElementText();
                if (name == QLatin1String("domainaccountname"))
                    current.domainAccountName = reader.readElementText();
                if (name == QLatin1String("localgroup"))
                    current.localGroup = reader.readElementText();
            }
        },
        [&](const QString &name) {
            if (list && name == QLatin1String("domainaccount")) {
                localGroupInfo.append(current);
                // Starts the next account empty. Otherwise an account without a LocalGroup would
                // take over the group of the one before it, instead of being dropped as incomplete
                // below.
                current = O1LocalGroupJoin();
            }
        });
    logDebug(0) << "Remove nodes with invalid values";
    // Drops entries without an account or a group; an empty domain is allowed. erase returns the
    // position after the removed entry, so the iterator advances in the other branch alone: of A,
    // B without a group, and C, the list keeps A and C.
    for (auto it = localGroupInfo.begin(); it != localGroupInfo.end();) {
        if (it->domainAccountName.isEmpty() || it->localGroup.isEmpty()) {
            qWarning() << "Removed invalid entry " << " Domain : " << it->domain << " Domain ac/: "
                       << it->domainAccountName << " Local Group: " << it->localGroup;
            it = localGroupInfo.erase(it);
        } else {
            ++it;
        }
    }
}

// Several sections have children of the same name, such as stoponfailure, so the flags say which
// script a value belongs to. A section start sets its flag, and an end tag that reaches onEnd
// clears all four. A new child element therefore has to be read in the value branch: left unread,
// its end tag closes the section for the elements after it.
void O1VelmoraConfigMgr::readScriptSetup(QXmlStreamReader &reader)
{
    bool setupComplete = false;
    bool preSetup = false;
    bool runOnce = false;
    bool customStartup = false;
    readConfigComponent(
        reader, "Done reading Script setup", true,
        [&](const QString &name) {
            if (name == QLatin1String("setupcompletescript")) {
                setupComplete = true;
                // SetupCompleteScript and RunOnceScript both have needsreboot and stoponfailure;
                // opening one closes the other, so that a value goes to one of the two scripts.
                runOnce = false;
            } else if (name == QLatin1String("presetupcompletescript")) {
                preSetup = true;
            } else if (name == QLatin1String("runoncescript")) {
                runOnce = true;
                setupComplete = false;
            } else if (name == QLatin1String("customstartupscript")) {
                customStartup = true;
            } else {
                // Tells whether the element is the named one and its section is open. It compares
                // the name saved at the start tag, because the reader moves on once a value has
                // been read.
                const auto value = [&](bool open, const char *element) {
                    if (!open || name != QLatin1String(element))
                        return false;
                    qWarning() << "Reading value element name: '" << reader.name() << "'";
                    return true;
                };
                if (value(preSetup, "donotresizedisk"))
                    doNotResizeDisk = configElementInt(reader) != 0;
                if (value(preSetup, "stoponfailure"))
                    preSetupCompleteScript.stopOnFailure = configElementInt(reader) != 0;
                if (value(preSetup, "gpudriverfilename"))
                    gpuDriverFileName = reader.readElementText();
                if (value(setupComplete, "needsreboot"))
                    setupCompleteScript.needsReboot = configElementInt(reader) != 0;
                if (value(setupComplete, "stoponfailure"))
                    setupCompleteScript.stopOnFailure = configElementInt(reader) != 0;
                if (value(runOnce, "needsreboot"))
                    runOnceScript.needsReboot = configElementInt(reader) != 0;
                if (value(runOnce, "stoponfailure"))
                    runOnceScript.stopOnFailure = configElementInt(reader) != 0;
                if (value(customStartup, "runonresume"))
                    customScriptRunOnResume = configElementInt(reader) != 0;
                if (value(customStartup, "stoponfailure"))
                    customStartupScript.stopOnFailure = configElementInt(reader) != 0;
                // Keeps values and unknown elements out of the log line below, which is meant for
                // the starts of the four sections.
                return;
            }
            qWarning() << "Start element name: '" << reader.name() << "'";
        },
        [&](const QString &) { setupComplete = preSetup = runOnce = customStartup = false; });
    logDebug(0) << "vlPresetupcomplete script settings : StopOnFailure: " << preSetupCompleteScript.stopOnFailure;
    logDebug(0) << "Custom startup script settings : StopOnFailure: " << customStartupScript.stopOnFailure;
    logDebug(0) << "Custom startup script settings : Run on resume: " << customScriptRunOnResume;
    logDebug(0) << "SetupComplete script settings : NeedsReboot " << setupCompleteScript.needsReboot
                << " StopOnFailure: " << setupCompleteScript.stopOnFailure;
    logDebug(0) << "RunOnce script settings : NeedsReboot " << runOnceScript.needsReboot
                << " StopOnFailure: " << runOnceScript.stopOnFailure;
}

// With an owner a refused write can be tried again and answered later; without one it gets a
// single try. The owner is looked up when a write starts, so it has to be set before
// readVelmoraConfig; settledLater is looked up when the answer comes. It is called for answers
// that arrive after the write has been handed over, to tell the caller that the record has changed
// since.
void O1VelmoraConfigMgr::setCredentialWriteOwner(QObject *owner, std::function<void()> settledLater)
{
    m_writeOwner.owner = owner;
    m_writeOwner.settledLater = std::move(settledLater);
}

// The key-vault application excludes the domain account: with both in the file only the
// key vault's is kept. A domain account is kept only when the file gave one, so that an
// earlier entry is not replaced by an empty one. The write holds copies of its own of the
// secrets, which the read wipes as it returns; they are wiped after the last try.
void O1VelmoraConfigMgr::storeCredentials()
{
    const auto write = [this](std::function<bool(const QString &)> once, QStringList held,
                              void (O1VelmoraConfigMgr::*take)(const QString &, long)) {
        // A fresh name for each write leaves the present entry untouched, so that it can come back
        // when the record is not saved.
        const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
        const auto secrets = std::make_shared<QStringList>(std::move(held));
        QObject *const owner = m_writeOwner.owner;
        // False while the write is still being started. An answer that comes that early is already
        // in the record when storeCredentials returns, so settledLater is left out; an answer from
        // a later try finds true here and calls it.
        const auto returned = std::make_shared<bool>(false);
        const std::function<bool()> tryOnce = [once, secrets, target] { return once(target); };
        // Takes the outcome, where 0 means stored. It holds this object's pointer and may run
        // after readVelmoraConfig has returned, so the object has to exist until the answer has
        // come.
        std::function<void(long)> done = [this, target, take, returned](long refusal) {
            // Lowered before the callbacks, so that settledLater sees a count without the write it
            // is told about.
            --m_writeOwner.pending;
            (this->*take)(target, refusal);
            if (*returned && m_writeOwner.settledLater)
                m_writeOwner.settledLater();
        };
        // The function in once holds a list of its own. Walking this one detaches the list but not
        // the characters of its texts, so the in-place wipe reaches the texts in once too.
        const auto wipe = [secrets] {
            for (QString &secret : *secrets)
                configWipeInPlace(secret);
        };
        // Counted before the first try, because done, which takes it off again, can run within the
        // calls below.
        ++m_writeOwner.pending;
        // The single try is answered at once. Since 0 means stored, a failed try whose last error
        // reads as success is passed on as ErrorIoDevice; otherwise the record would name an entry
        // that was not written.
        if (!owner) {
            // Nothing would take a later answer.
            done(tryOnce() ? 0L : long(vplat::lastError() == vplat::ErrorSuccess ? vplat::ErrorIoDevice
                                                                                : vplat::lastError()));
            wipe();
            return;
        }
        O1AgentUtils::O1CredWriteWithRetries(owner, tryOnce, std::move(done), wipe);
        *returned = true;
    };
    // A copy of the characters, not of the text: the read wipes its own in place.
    const auto own = [](const QString &text) { return QString(text.constData(), text.size()); };
    // Needs the vault's name, the application id and its key together. With one of them missing,
    // or with the stored key-vault credential asked for, the domain account below gets its turn.
    if (!useSecureKeyVaultCredentials && !keyVaultName.isEmpty() && !keyVaultAppKey.isEmpty()
        && !keyVaultAppId.isEmpty()) {
        logDebug(0) << "Required Credentials for Keyvault are set";
        // The order is fixed by the calls below: item 0 is the application id, item 1 its key.
        const QStringList held{own(keyVaultAppId), own(keyVaultAppKey)};
        write([held](const QString &target) {
            return O1AgentUtils::O1CredWriteKeyVaultCredentials(target, held.at(0), held.at(1));
        }, held, &O1VelmoraConfigMgr::takeKeyVaultCredential);
        return;
    }
    if (useSecureCredentials)
        return;
    // Domain "CORP" and user "joiner" give "CORP\joiner"; without a domain the user name stands
    // alone, which leaves room for a name that carries its domain itself.
    const QString user = adminDomain.isEmpty()
                             ? adminUserName.trimmed()
                             : adminDomain.trimmed() + QLatin1Char('\\') + adminUserName.trimmed();
    // Tests the user name and not the combined account, because with a domain and no user the
    // account would be "CORP\" and not empty.
    if (adminUserName.trimmed().isEmpty() || adminPassword.isEmpty()) {
        logDebug(0) << "No domain credentials in VelmoraConfig.xml, the stored ones stay";
        return;
    }
    const QStringList held{own(adminPassword)};
    write([user, held](const QString &target) {
        return O1AgentUtils::O1CredWriteDomainCredentials(target, user, held.at(0));
    }, held, &O1VelmoraConfigMgr::takeDomainCredential);
}

// Takes the answer of a key-vault write. The target enters the record only after the store has
// accepted it, so the record does not name an entry whose write was refused.
void O1VelmoraConfigMgr::takeKeyVaultCredential(const QString &target, long refusal)
{
    if (refusal != 0) {
        keepRefusedCredential(keyVaultCredentialsKey, keyVaultCredentialsWriteError, refusal);
        return;
    }
    logDebug(0) << "KeyVault Credentials stored succesfuly, saving that key so that it can be saved in "
                   "Secured Vault";
    replaceCredentialTarget(keyVaultCredentialsKey, keyVaultCredentialsWriteError, m_replacedKeyVaultCredentialsKey,
                            target, vplat::CredTypeGeneric);
}

// The counterpart for the domain account. The store tells entries apart by type as well as by
// name, so the type given here has to be the one used for the same key in listReplacedCredentials
// and settleReplacedCredentials.
void O1VelmoraConfigMgr::takeDomainCredential(const QString &target, long refusal)
{
    if (refusal != 0) {
        keepRefusedCredential(credentialsKey, credentialsWriteError, refusal);
        return;
    }
    logDebug(0) << "Credentials stored succesfuly, saving that key so that it can be saved in Secured Vault";
    replaceCredentialTarget(credentialsKey, credentialsWriteError, m_replacedCredentialsKey, target,
                            vplat::CredTypeDomainVisiblePassword);
}

// To be called with the store the record is written to, before settleReplacedCredentials, which
// forgets what was replaced. It changes nothing in this object, so after a failed save the old
// keys can still be brought back.
void O1VelmoraConfigMgr::listReplacedCredentials(O1SettingsStore &store) const
{
    listReplacedCredential(store, credentialsKey, m_replacedCredentialsKey, vplat::CredTypeDomainVisiblePassword);
    listReplacedCredential(store, keyVaultCredentialsKey, m_replacedKeyVaultCredentialsKey, vplat::CredTypeGeneric);
}

// Call it once the outcome of saving the record is known, with true when it was saved. The listed
// entries are deleted after a successful save alone, as after a failed one the saved record may
// still name them.
void O1VelmoraConfigMgr::settleReplacedCredentials(bool stored)
{
    settleCredentialTarget(credentialsKey, credentialsWriteError, m_replacedCredentialsKey, stored,
                           vplat::CredTypeDomainVisiblePassword);
    settleCredentialTarget(keyVaultCredentialsKey, keyVaultCredentialsWriteError, m_replacedKeyVaultCredentialsKey,
                           stored, vplat::CredTypeGeneric);
    // The replaced entries the write listed.
    if (stored)
        O1AgentUtils::deleteListedCredentials();
}

// The lengths stay, so the fields are not empty afterwards: a password of eight characters reads
// as eight zeros. They must not be taken for credentials after this call, and a test for an empty
// field does not tell.
void O1VelmoraConfigMgr::wipeSecrets()
{
    configWipeInPlace(adminPassword);
    configWipeInPlace(keyVaultAppId);
    configWipeInPlace(keyVaultAppKey);
}

// One entry is enough, because readShellSetup has already removed those without an account or a
// group. Entries given through setVelmoraConfigLocalGroupInfo are counted as they came.
bool O1VelmoraConfigMgr::isVelmoraShellSetupRequired()
{
    if (localGroupInfo.isEmpty())
        return false;
    qWarning() << "Required shell setup parameters present, will be attempted";
    return true;
}

// The vault's name alone decides useKeyVault, while the target also depends on the key. With a
// name and a key the key-vault entry is returned; with a name but no key it is the domain entry,
// still with useKeyVault true; without a name it is the domain entry and false. The result can be
// empty.
QString O1VelmoraConfigMgr::credentialTarget(bool &useKeyVault) const
{
    useKeyVault = !keyVaultName.isEmpty();
    if (useKeyVault && !keyVaultCredentialsKey.isEmpty())
        return keyVaultCredentialsKey;
    return credentialsKey;
}

// Returns 0 with the reason in errorText when something needed is missing, otherwise the result of
// o1JoinDomainHelper, which can also ask for another try. doNotJoinDomain is not looked at here:
// whether to join is for the caller to decide.
int O1VelmoraConfigMgr::performDomainJoinOperation(const QString &newName, long &errorCode, QString &errorText)
{
    const QString machineName = O1SystemInfo::getFQDN();
    // This is for the log alone; a machine that already has the name goes through the join as
    // well.
    if (machineName.contains(newName))
        qWarning() << "Current FQDN " << machineName << "already has vmName: " << newName;
    logDebug(0) << "Perform domain join : " << " Secured Credentials Present: "
                << (useSecureCredentials || useSecureKeyVaultCredentials) << " FQDN:" << !domainFQDN.isEmpty()
                << " OU :" << !domainOU.isEmpty() << " Current Name: " << machineName << " New Name: " << newName
                << " Keyvault Name: " << keyVaultName;
    if (domainFQDN.isEmpty()) {
        errorText = QStringLiteral("Required Domain join details not provided in VelmoraConfig.xml");
        return 0;
    }
    bool useKeyVault = false;
    const QString target = credentialTarget(useKeyVault);
    // No key names a credential: the store is not asked for one, and the join says why
    // there is none.
    const bool keyVaultRefused = useKeyVault && keyVaultCredentialsKey.isEmpty() && keyVaultCredentialsWriteError != 0;
    // A refused key-vault write goes first, even when a domain entry exists: with a vault name, no
    // vault key and code 5, the join ends with "Key Vault Write Credentials failure" and errorCode
    // 5. The domain write's code counts only when there is no target at all.
    const long refusal = keyVaultRefused ? keyVaultCredentialsWriteError : credentialsWriteError;
    if (keyVaultRefused || (target.isEmpty() && refusal != 0)) {
        errorCode = refusal;
        errorText = (keyVaultRefused ? QStringLiteral("Key Vault") : QStringLiteral("Domain join"))
                    + QStringLiteral(" Write Credentials failure ") + errorCodeText(refusal);
        return 0;
    }
    // Neither an entry nor a refused write is known, so there is no system code to report and
    // errorCode stays as the caller set it.
    if (target.isEmpty()) {
        errorText = QStringLiteral("Domain join failed: no stored account");
        return 0;
    }
    return O1AgentUtils::o1JoinDomainHelper(target, domainFQDN, domainOU, newName, errorCode, errorText, keyVaultName,
                                            useKeyVault);
}

// Picks the credential by the same rule as the join, but makes no check of its own on the target
// or the OU; both go to o1RemoveMachineFromAD as they are.
int O1VelmoraConfigMgr::performDomainRemoveFromAD(const QString &machineName, long &errorCode,
                                                  QString &errorText) const
{
    logDebug(0) << "Perform domain removal : " << " Secured Credentials Present: " << useSecureCredentials
                << " VM Name: " << machineName << "Remove from OU: " << domainOU;
    bool useKeyVault = false;
    const QString target = credentialTarget(useKeyVault);
    return O1AgentADSUtils::o1RemoveMachineFromAD(target, domainOU, machineName, errorCode, errorText, keyVaultName,
                                                  useKeyVault);
}

// Takes the join settings from the caller in place of the file. No password comes with them: the
// join finds the account through the key that setVelmoraConfigCredentialsInfo or
// setVelmoraConfigKeyVaultInfo sets. The branches below choose a log line and nothing else.
void O1VelmoraConfigMgr::setVelmoraConfigDomainJoin(const QString &domain, const QString &userName, const QString &ou,
                                                    const QString &domainName, bool configPresent, bool doNotJoin)
{
    adminDomain = domain;
    adminUserName = userName;
    domainOU = ou;
    domainFQDN = domainName;
    velmoraConfigPresent = configPresent;
    doNotJoinDomain = doNotJoin;
    if (doNotJoinDomain)
        qWarning() << "VelmoraConfig.xml has DoNotJoinDomain directive, domain join will not be attempted";
    else if (!domainFQDN.isEmpty())
        logDebug(0) << "Domain join parameters from Settings File: " << "Admin:" << adminDomain << "//"
                    << adminUserName << " FQDN:" << domainFQDN << " OU :" << domainOU;
    else
        qWarning() << "Required Domain join parameters NOT present in settings file.";
}

// Replaces the whole list and leaves the caller's own unchanged. Incomplete entries are not
// filtered here as they are after a read of the file.
void O1VelmoraConfigMgr::setVelmoraConfigLocalGroupInfo(QList<O1LocalGroupJoin> &list)
{
    logDebug(0) << "Set local group info length:" << list.size();
    localGroupInfo = list;
}

// Sets the two flags alone; the script's path and form stay as setVLSetupScriptPath chose them.
void O1VelmoraConfigMgr::setVelmoraConfigRunOnceInfo(bool needsReboot, bool stopOnFailure)
{
    runOnceScript.needsReboot = needsReboot;
    runOnceScript.stopOnFailure = stopOnFailure;
}

// Puts the key straight into the record. Nothing is remembered as replaced and no store entry is
// deleted, so this is for a key that is already stored, not for the result of a new write.
void O1VelmoraConfigMgr::setVelmoraConfigCredentialsInfo(bool useSecure, const QString &credentialsKeyValue)
{
    useSecureCredentials = useSecure;
    credentialsKey = credentialsKeyValue;
}

// A name that is not empty makes credentialTarget choose the key vault, so the key and the name
// belong together and are set in one call.
void O1VelmoraConfigMgr::setVelmoraConfigKeyVaultInfo(bool useSecure, const QString &credentialsKeyValue,
                                                      const QString &name)
{
    useSecureKeyVaultCredentials = useSecure;
    keyVaultCredentialsKey = credentialsKeyValue;
    keyVaultName = name;
}

// The password is overwritten where it lies, the other texts are just let go. The credential keys
// stay, but with domainFQDN empty performDomainJoinOperation stops at its first check until the
// join settings are set or read again.
void O1VelmoraConfigMgr::wipeSecretString()
{
    configWipeInPlace(adminPassword);
    domainFQDN = QString();
    domainOU = QString();
    adminUserName = QString();
    adminDomain = QString();
}
