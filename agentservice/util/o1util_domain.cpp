// The domain membership and local groups of O1AgentUtils.
#include "util/o1util.h"

#include "o1log.h"

#include "vplat/computeridentity.h"
#include "vplat/directoryservices.h"
#include "vplat/errors.h"
#include "vplat/host.h"

#include <QtDebug>

namespace {

// Join a domain, create the computer account, join even when joined, and under the name
// the rename has just set.
constexpr quint32 DomainJoinOptions = vplat::NetSetupJoinDomain | vplat::NetSetupAcctCreate
                                      | vplat::NetSetupDomainJoinIfJoined | vplat::NetSetupJoinWithNewName;

// Puts the number before the system's text: code 5 gives "[Error Code: 5] " followed by the
// message for 5, so the text still says which error it was where the message is empty.
QString codeAndText(long code)
{
    return QStringLiteral("[Error Code: ") + QString::number(code) + QStringLiteral("] ") + errorMessageText(int(code));
}

}  // namespace

// Returns 1 when the machine joined, 0 when the join failed, and DomainJoinCredentialsUnread when
// the credential could not be read and the caller may try again. The steps depend on each other:
// the credential is read first, so that a missing one changes neither the name nor the membership,
// then come the rename, the unjoin and the join.
int O1AgentUtils::o1JoinDomainHelper(const QString &targetName, const QString &domainName, const QString &ou,
                                     const QString &newName, long &errorCode, QString &errorText,
                                     const QString &keyVaultName, const bool &useKeyVault)
{
    qDebug() << "O1AgentUtils::o1JoinDomainHelper";
    char16_t *user = nullptr;
    char16_t *password = nullptr;
    // Only a credential that is not there fails the join; a store or a key-vault fetch that
    // did not read says nothing of it, and the caller tries again.
    if (useKeyVault) {
        logDebug(0) << "Domain join with keyvault credential will be performed";
        long readCode = 0;
        if (!readDomainJoinCredFromKeyVaultHelper(targetName, readCode, errorText, keyVaultName, user, password)) {
            // A fetch that fails with code 0 has no system error to pass on: the result is a plain
            // failure, and errorCode keeps the value the caller gave it.
            if (readCode == 0)
                return 0;
            errorCode = readCode;
            return credentialNotFound(readCode) ? 0 : DomainJoinCredentialsUnread;
        }
    } else {
        long readCode = 0;
        QString readText;
        if (!O1CredReadDomainCredentials(targetName, user, password, readCode, readText)) {
            errorCode = readCode;
            errorText = QStringLiteral("Domain join Read Credentials failure [Error Code: ") + QString::number(readCode)
                        + QStringLiteral("] ") + readText;
            return credentialNotFound(readCode) ? 0 : DomainJoinCredentialsUnread;
        }
    }
    logDebug(0) << "About to set computer name to :" << newName;
    // The rename has to come before joinDomain, because NetSetupJoinWithNewName makes the join use
    // the name set here. A rename that fails is logged and the join is still tried.
    if (vplat::Host::instance().identity().setPhysicalDnsHostname(newName))
        logDebug(0) << "Set computer name SUCCEEDED";
    else
        qWarning().noquote() << "Set computer name failed with error: [" + errorMessageText(int(vplat::lastError())) + "]";

    vplat::DirectoryServices directory = vplat::Host::instance().directory();
    const QString account = QString::fromUtf16(user);
    // fromUtf16 copies the characters, so from here on the password exists both in this text and
    // in the buffer; each is dealt with separately after the join.
    QString secret = QString::fromUtf16(password);
    // The result is logged and nothing more: a machine that is in no domain has nothing to leave,
    // and the join below must still run.
    const vplat::Win32Error unjoined = directory.unjoinDomain(account, secret, 0);
    qWarning() << "NetUnjoinDomain error: " << unjoined;
    const vplat::Win32Error result = directory.joinDomain(domainName, ou, account, secret, DomainJoinOptions);
    qWarning() << "NetJoinDomain result : " << result;
    // The text is overwritten before the result is examined, so that the success and the failure
    // return both come after it and after the release of the two buffers.
    secret.fill(QLatin1Char('0'));
    releaseSecret(user);
    releaseSecret(password);
    if (result == vplat::ErrorSuccess)
        return 1;
    qWarning().noquote() << " NetJoinDomain failed with error code: " + QString::number(result)
                                + errorMessageText(int(result));
    errorCode = long(result);
    errorText = QStringLiteral("Domain join failed with ") + codeAndText(long(result));
    return 0;
}

// Returns true for a domain member and false for a workgroup or a failed query. A workgroup has a
// name too, and it is written to domainName as well: for a machine in WORKGROUP the caller gets
// that name together with false, so the name alone proves no membership. On a failed query or an
// empty name domainName stays as it was.
bool O1AgentUtils::o1IsMachineInDomain(QString &domainName)
{
    QString name;
    vplat::DirectoryServices::JoinStatus status = vplat::DirectoryServices::Unknown;
    const vplat::Win32Error error = vplat::Host::instance().directory().joinInformation(&name, &status);
    if (error != vplat::ErrorSuccess) {
        qWarning() << "NetGetJoinInformation failed " << error;
        return false;
    }
    const bool inDomain = status == vplat::DirectoryServices::Domain;
    if (!name.isEmpty()) {
        domainName = name;
        logDebug(0) << "VM is part of the " << name << " Is this domain?" << (inDomain ? "true" : "false");
    }
    return inDomain;
}

// Creates the group when it is not there, then adds the member. ErrorAliasExists from the creation
// lets the work go on, but errorText has been filled by then: the call can return true with a text
// in it, so the caller has to judge by the result and not by the text. From the second step each
// code but success is a failure.
bool O1AgentUtils::o1LocalGroupAddMembers(const QString &group, const QString &member, QString &errorText)
{
    vplat::DirectoryServices directory = vplat::Host::instance().directory();
    const vplat::Win32Error created = directory.localGroupAdd(group);
    if (created != vplat::ErrorSuccess) {
        qWarning().noquote() << " NetLocalGroupAdd failed with error code: " + QString::number(created)
                                    + errorMessageText(int(created));
        errorText = codeAndText(long(created));
        if (created != vplat::ErrorAliasExists)
            return false;
        logDebug(0) << "This is not an error condition, can proceed with adding members";
    }
    const vplat::Win32Error added = directory.localGroupAddMember(group, member);
    qWarning() << "NetLocalGroupAddMembers result : " << added;
    if (added != vplat::ErrorSuccess) {
        qWarning().noquote() << " NetLocalGroupAddMembers failed with error code: " + QString::number(added)
                                    + errorMessageText(int(added));
        errorText = codeAndText(long(added));
        return false;
    }
    return true;
}
