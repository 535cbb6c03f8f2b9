/*
 * Answers questions about the machine and a session's user from the registry, the identity,
 * directory and account services, and the module's path. isRemoteAssistanceAllowed weighs two
 * registry readings, the feature's own setting and the group policy, which share one reader. The
 * getters of names fill a local first and copy it out only on success. Nothing is cached, so each
 * call asks the host again. Only getSessionUserUPN changes the thread for a while, and there the
 * order of steps matters.
 */
#include "o1systeminfo.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/accounts.h"
#include "vplat/directoryservices.h"
#include "vplat/codes.h"
#include "vplat/computeridentity.h"
#include "vplat/files.h"
#include "vplat/osfacts.h"
#include "vplat/registrysettings.h"

#include <QDebug>
#include <QVariant>

namespace {

// The same value name is read under both keys below; the key decides whether it speaks for the
// policy or for the feature.
const QString kAllowToGetHelp = QStringLiteral("fAllowToGetHelp");
const QString kGroupPolicyKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services");
const QString kFeatureKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Remote Assistance");

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

// Any value other than 0 allows help; a value of no readable type counts as unset.
bool readAllowToGetHelp(const QString &keyPath, QVariant *value, bool *allow)
{
    *value = vplat::RegistrySettings(keyPath).value(kAllowToGetHelp);
    // The raw value is already handed out at this point, so callers can log it even when it is
    // unset; allow is not written and keeps the false they gave it.
    if (!value->isValid())
        return false;
    *allow = value->toInt() != 0;
    return true;
}

}  // namespace

int O1SystemInfo::isRemoteAssistanceAllowed()
{
    bool featureAllows = false;
    // The feature is asked first because without it the policy has no say: an unset feature value
    // gives 2 even where a policy would allow help.
    if (!remoteAssistanceSystemSetting(featureAllows))
        return 2;
    qInfo() << "Going to check Remote Assistance GPO ";
    bool policyAllows = false;
    if (remoteAssistanceGPolicy(policyAllows)) {
        qInfo() << "Remote Assistance GPO is conigured, fAllowToGetHelp is " << boolText(policyAllows);
        // A configured policy wins over the feature's setting in both directions: policy 1 with
        // feature 0 gives 1, policy 0 with feature 1 gives 3.
        return policyAllows ? 1 : 3;
    }
    qInfo() << "Remote Assistance policy is Not Configured";
    return featureAllows ? 1 : 4;
}

bool O1SystemInfo::remoteAssistanceGPolicy(bool &allow)
{
    // Cleared first, so allow is false after a false return too; only the return value tells "not
    // configured" from "forbidden".
    allow = false;
    QVariant value;
    const bool set = readAllowToGetHelp(kGroupPolicyKey, &value, &allow);
    qInfo() << "O1SystemInfo::remoteAssistanceGPolicy" << " allow to get help " << value;
    if (!set) {
        qInfo() << "Remote Assistance GPO is NOT configured";
        return false;
    }
    qInfo() << "Remote Assistance GPO AllowHelp is enabled= " << boolText(allow);
    return true;
}

bool O1SystemInfo::remoteAssistanceSystemSetting(bool &allow)
{
    allow = false;
    QVariant value;
    const bool set = readAllowToGetHelp(kFeatureKey, &value, &allow);
    qInfo() << "allow to get help " << value;
    if (!set) {
        qInfo() << "Remote Assistance feature is NOT installed";
        return false;
    }
    qInfo() << "Remote Assistance feature is installed " "AllowHelp is enabled= " << boolText(allow);
    return true;
}

bool O1SystemInfo::getFQDN(QString &name)
{
    vplat::ComputerIdentity &identity = vplat::Host::instance().identity();
    // The first call only asks for the size the name needs.
    quint32 size = 0;
    QString fqdn;
    // Without a buffer, "more data" is the one expected answer; any other code, success included,
    // means there is no size to go on with.
    if (identity.computerNameEx(vplat::ComputerNameDnsFullyQualified, nullptr, &size) != vplat::ErrorMoreData) {
        qWarning() << "GetComputerNameEx failed with error " << vplat::lastError();
        return false;
    }
    qInfo() << "Got more data Error, will try again for size " << size;
    // size carries the first call's answer into this one, so the two calls must keep their order
    // and share the variable.
    if (identity.computerNameEx(vplat::ComputerNameDnsFullyQualified, &fqdn, &size) != vplat::ErrorSuccess)
        return false;
    name = fqdn;
    qInfo() << "Got FQDN " << name;
    return true;
}

QString O1SystemInfo::getFQDN()
{
    QString name;
    // The result can be dropped, since name starts empty and a failed call leaves it so.
    getFQDN(name);
    return name;
}

bool O1SystemInfo::getComputerName(QString &name)
{
    QString netbios;
    if (!vplat::Host::instance().identity().netbiosName(&netbios))
        return false;
    name = netbios;
    return true;
}

bool O1SystemInfo::getDomainFQDN(const QString &flatName, QString &dnsName)
{
    QString name;
    const vplat::Win32Error error = vplat::Host::instance().directory().dcDnsDomainName(flatName, &name);
    if (error != vplat::ErrorSuccess) {
        qInfo() << "Failed to get FQDN for DN error " << error;
        return false;
    }
    dnsName = name;
    return true;
}

QString getOSVersionString()
{
    const vplat::OsFacts::Version version = vplat::Host::instance().os().version();
    // Each arg fills the lowest marker left, so the calls must stay in the order major, minor,
    // build.
    return QStringLiteral("%1.%2.%3").arg(version.major).arg(version.minor).arg(version.build);
}

QString getModuleFilePath()
{
    return vplat::Host::instance().files().moduleFilePath();
}

bool getSessionUserUPN(const vplat::UserToken &token, std::wstring &upn)
{
    vplat::Accounts accounts = vplat::Host::instance().accounts();
    // The thread is still itself if this fails, so this early return needs no revert.
    if (!accounts.impersonate(token)) {
        qWarning().noquote() << "ImpersonateLoggedOnUser failed with Error[" + QString::number(vplat::lastError()) + "]";
        return false;
    }
    QString name;
    bool obtained = false;
    try {
        // The outcome goes into a flag, because returning from here would leave the thread acting
        // as the user.
        obtained = accounts.userNameEx(vplat::NameUserPrincipal, &name) == vplat::ErrorSuccess;
    } catch (...) {
        // An exception counts as a name not obtained; it is swallowed so that control still
        // reaches the revert.
        obtained = false;
    }
    // The thread acts as the agent again whatever happened while it was the user.
    try {
        if (!accounts.revertToSelf())
            qWarning().noquote() << "RevertToSelf failed with Error[" + QString::number(vplat::lastError()) + "]";
    } catch (...) {
        qWarning() << "RevertToSelf Exception caught.";
        return false;
    }
    // Tested only now, after the revert, so a missing name takes the same way back as a found one.
    if (!obtained)
        return false;
    upn = name.toStdWString();
    return true;
}

QString getModuleFolder()
{
    return vplat::Host::instance().files().moduleFolder();
}

void getLastErrorText(quint32 &code, QString &text)
{
    // Read before anything else, as a later platform call may overwrite the thread's last error.
    code = vplat::lastError();
    const QString message = vplat::systemMessageText(code);
    // code is already set here, so the caller has the number even when there is no text.
    if (message.isEmpty())
        return;
    // The system's texts end in a line break; callers put them inside one log line.
    text = message;
    // Each line break becomes one space, the final one too: "Access is denied.\r\n" ends as
    // "Access is denied. " with a trailing space.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
}
