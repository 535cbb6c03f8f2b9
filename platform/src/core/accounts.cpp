/*
 * Answers which account the calling thread acts as and which name belongs to a SID, using the
 * session model under the host root. A thread-local token links the calls: impersonate() sets it,
 * revertToSelf() clears it and userNameEx() turns it into a principal name. Each of these, like
 * lookupAccountSid(), first asks Faults for a code and fails with it if there is one. Failures
 * leave their reason in setLastError().
 */
#include "vplat/accounts.h"

#include "core/sessionsmodel.h"
#include "linux/processes_linux.h"
#include "vplat/computeridentity.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <optional>

namespace vplat {

namespace {

// The token the calling thread acts as; null for the agent's own account.
thread_local UserToken t_impersonated;

// An empty result means the operation goes on; a value is the code to fail with.
std::optional<qint64> accountsFault(const QString &root, const char *operation)
{
    return Faults(root).take(QStringLiteral("accounts"), QLatin1String(operation));
}

}  // namespace

Accounts::Accounts(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString Accounts::fileName()
{
    return QStringLiteral("sessions.json");
}

bool Accounts::impersonate(const UserToken &token)
{
    if (const auto code = accountsFault(m_hostRoot, "impersonate")) {
        setLastError(Win32Error(*code));
        return false;
    }
    if (!token.isValid()) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    // The token belongs to the thread, not to this object: another Accounts on the same thread
    // sees it, and other threads do not.
    t_impersonated = token;
    return true;
}

bool Accounts::revertToSelf()
{
    if (const auto code = accountsFault(m_hostRoot, "revertToSelf")) {
        setLastError(Win32Error(*code));
        return false;
    }
    // A default token is not valid, which is how userNameEx() recognises the agent's own account.
    // A fault above leaves the old token in force.
    t_impersonated = UserToken();
    return true;
}

Win32Error Accounts::userNameEx(int format, QString *name) const
{
    Win32Error error = ErrorSuccess;
    if (const auto code = accountsFault(m_hostRoot, "userNameEx"))
        error = Win32Error(*code);
    else if (format != NameUserPrincipal || !name)
        error = ErrorInvalidParameter;
    if (error != ErrorSuccess) {
        setLastError(error);
        return error;
    }
    // No token, an unknown SID and a user without a principal name all end in ErrorNoneMapped,
    // with name left untouched.
    const UserToken token = t_impersonated;
    if (token.isValid()) {
        const auto model = sessionsmodel::load(m_hostRoot);
        const sessionsmodel::User *user = model->user(token.userSid());
        if (user && !user->upn.isEmpty()) {
            *name = user->upn;
            return ErrorSuccess;
        }
    }
    setLastError(ErrorNoneMapped);
    return ErrorNoneMapped;
}

bool Accounts::lookupAccountSid(const QString &sid, QString *name, QString *domain) const
{
    if (const auto code =
            Faults(m_hostRoot).take(QStringLiteral("accounts"), QStringLiteral("lookupAccountSid"), {{QStringLiteral("sid"), sid}})) {
        setLastError(Win32Error(*code));
        return false;
    }
    QString account;
    QString accountDomain;
    const auto model = sessionsmodel::load(m_hostRoot);
    quint32 uid = 0;
    // The session model goes first, so an entry there overrides the built-in name for S-1-5-18.
    // Linux accounts are tried last, and only in Linux mode.
    if (const sessionsmodel::User *user = model->user(sid)) {
        account = user->name;
        accountDomain = user->domain;
    } else if (sid == QLatin1String("S-1-5-18")) {
        account = QStringLiteral("SYSTEM");
        accountDomain = QStringLiteral("NT AUTHORITY");
    } else if (Host::instance().mode() == HostMode::Linux && proclinux::uidOfSid(sid, &uid)) {
        account = proclinux::accountName(uid);
        Host::instance().identity().netbiosName(&accountDomain);
    }
    // Only the account name decides success; the domain may be empty. Both outputs are optional
    // and are written only after this check.
    if (account.isEmpty()) {
        setLastError(ErrorNoneMapped);
        return false;
    }
    if (name)
        *name = account;
    if (domain)
        *domain = accountDomain;
    return true;
}

}  // namespace vplat
