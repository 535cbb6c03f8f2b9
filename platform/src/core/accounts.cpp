#include "vplat/accounts.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/statefiles.h"

#include <QJsonArray>
#include <QJsonObject>
#include <optional>

namespace vplat {

namespace {

// The token the calling thread acts as; null for the agent's own account.
thread_local UserToken t_impersonated;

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
    t_impersonated = token;
    return true;
}

bool Accounts::revertToSelf()
{
    if (const auto code = accountsFault(m_hostRoot, "revertToSelf")) {
        setLastError(Win32Error(*code));
        return false;
    }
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
    const UserToken token = t_impersonated;
    if (token.isValid()) {
        const QJsonArray users = StateFiles(m_hostRoot).read(fileName()).value(QLatin1String("users")).toArray();
        for (const QJsonValue &value : users) {
            const QJsonObject user = value.toObject();
            const QString upn = user.value(QLatin1String("upn")).toString();
            if (user.value(QLatin1String("sid")).toString() == token.userSid() && !upn.isEmpty()) {
                *name = upn;
                return ErrorSuccess;
            }
        }
    }
    setLastError(ErrorNoneMapped);
    return ErrorNoneMapped;
}

}  // namespace vplat
