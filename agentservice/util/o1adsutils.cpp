#include "util/o1adsutils.h"

#include "o1log.h"
#include "util/o1util.h"

#include "vplat/com.h"
#include "vplat/directoryservices.h"
#include "vplat/errors.h"
#include "vplat/host.h"

#include <QtDebug>

namespace {

// The domain account of a directory operation: from the key vault or the credential
// manager. Both arrays are cleared and released when it goes.
class AdsDomainAccount {
public:
    // Runs on the early returns too, also after a read that failed. Pass the account by reference:
    // a copy would hold the same two pointers and release them a second time.
    ~AdsDomainAccount()
    {
        O1AgentUtils::releaseSecret(m_user);
        O1AgentUtils::releaseSecret(m_password);
    }

    // readCode: the code of a credential or a fetch that did not read; 0 for a fetch that
    // answered a failure.
    bool fromKeyVault(const QString &targetName, const QString &keyVaultName, long &readCode, QString &errorText)
    {
        return O1AgentUtils::readDomainJoinCredFromKeyVaultHelper(targetName, readCode, errorText, keyVaultName, m_user,
                                                                  m_password);
    }

    bool fromStore(const QString &targetName, long &code, QString &text)
    {
        return O1AgentUtils::O1CredReadDomainCredentials(targetName, m_user, m_password, code, text);
    }

    // The array is read up to its terminating zero; a null pointer gives an empty string. Both
    // getters make a new QString that the destructor does not clear, so a caller of password() has
    // its own copy to deal with.
    QString user() const { return QString::fromUtf16(m_user); }
    QString password() const { return QString::fromUtf16(m_password); }

private:
    char16_t *m_user = nullptr;
    char16_t *m_password = nullptr;
};

// The HRESULT goes as an int through the same text lookup that o1RemoveMachineFromAD() uses for a
// plain error code.
QString hresultText(vplat::HResult hr)
{
    return errorMessageText(int(hr));
}

// The NetBIOS form of a computer name: what the directory's "CN=" of a machine can be.
bool isComputerName(const QString &name)
{
    if (name.isEmpty() || name.size() > 15)
        return false;
    // Compared by code unit and not with QChar::isLetterOrNumber(), which would let letters
    // outside ASCII through. "PC-01" passes; "PC_01" is refused for its underscore.
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-'))
            return false;
    }
    return true;
}

vplat::HResult openOu(const QString &path, const AdsDomainAccount &account, vplat::AdsContainer *container)
{
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    // A named copy, because a temporary could not be overwritten after the call. The result is
    // kept in hr so that the overwriting happens whether or not the container opened.
    QString password = account.password();
    const vplat::HResult hr = vplat::Host::instance().directory().openContainer(path, account.user(), password, container);
    password.fill(QLatin1Char('0'));
    return hr;
}

}  // namespace

QString O1AgentADSUtils::commonName(const QString &name)
{
    QString escaped;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool special = QStringLiteral(",+\"\\<>;=").contains(c) || (c == QLatin1Char('#') && i == 0)
                             || (c == QLatin1Char(' ') && (i == 0 || i == name.size() - 1));
        if (special)
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QStringLiteral("CN=") + escaped;
}

bool O1AgentADSUtils::conectADsOpenObject(const QString &targetName, const QString &ou, QString &errorText,
                                          const QString &keyVaultName, bool useKeyVault)
{
    AdsDomainAccount account;
    if (useKeyVault) {
        long readCode = 0;
        if (!account.fromKeyVault(targetName, keyVaultName, readCode, errorText))
            return false;
    } else {
        long code = 0;
        QString text;
        if (!account.fromStore(targetName, code, text)) {
            const QString failure =
                "Could not read Credential from Secure Store[Error Code:" + QString::number(code) + " (" + text + ")";
            qWarning().noquote() << failure;
            // Only a credential that is not there leaves the message empty: a store that
            // did not read must not pass for one.
            if (!O1AgentUtils::credentialNotFound(code))
                errorText = failure;
            return false;
        }
    }
    const QString path = QStringLiteral("LDAP://") + ou;
    logDebug(0) << "formatted OU: " << path;
    vplat::AdsContainer container;
    // Opening the unit is the whole test: the container is not used afterwards and goes with this
    // scope.
    const vplat::HResult hr = openOu(path, account, &container);
    if (vplat::failed(hr)) {
        qWarning().noquote() << " ADS get object failed: " + QString::number(hr) + " (" + hresultText(hr) + ")";
        errorText = QStringLiteral("Error: ") + hresultText(hr) + QStringLiteral(" (Code: ") + QString::number(hr)
                    + QStringLiteral(")");
        return false;
    }
    return true;
}

int O1AgentADSUtils::o1RemoveMachineFromAD(const QString &targetName, const QString &ou, const QString &machineName,
                                           long &errorCode, QString &errorText, const QString &keyVaultName,
                                           bool useKeyVault)
{
    // Tested before the account is read, so a refused name costs no access to the key vault or the
    // credential store either.
    if (!isComputerName(machineName)) {
        qWarning() << "Not a computer name, the directory is not asked to remove it";
        errorCode = long(vplat::ErrorInvalidParameter);
        errorText = QStringLiteral("Failed to get machine: ") + errorMessageText(int(vplat::ErrorInvalidParameter));
        return 0;
    }
    AdsDomainAccount account;
    if (useKeyVault) {
        // A credential or a fetch that did not read is answered with its code, never with 0.
        long readCode = 0;
        if (!account.fromKeyVault(targetName, keyVaultName, readCode, errorText)) {
            // When the fetch itself answered a failure, readCode is 0 and errorCode keeps the
            // caller's value. A caller must therefore go by the returned 0 and the text, not by
            // errorCode alone.
            if (readCode != 0)
                errorCode = readCode;
            return 0;
        }
    } else {
        long code = 0;
        QString text;
        // Unlike conectADsOpenObject(), this reports a credential that is not there like any other
        // failed read, with its code and text.
        if (!account.fromStore(targetName, code, text)) {
            errorCode = code;
            errorText = QStringLiteral("Remove from Domain Read Credentials failure [Error Code: ")
                        + QString::number(code) + QStringLiteral("] ") + text;
            return 0;
        }
    }
    const QString path = QStringLiteral("LDAP://") + ou;
    logDebug(0) << "formatted OU: " << path;
    vplat::AdsContainer container;
    vplat::HResult hr = openOu(path, account, &container);
    if (vplat::failed(hr)) {
        errorCode = long(hr);
        errorText = QStringLiteral(" ADS get object failed: ") + hresultText(hr);
        qWarning().noquote() << " ADS get object failed: " + QString::number(hr) + " (" + errorText + ")";
        return 0;
    }
    const QString relativeName = commonName(machineName);
    logDebug(0) << "formatted machine: " << relativeName;
    vplat::AdsObject computer;
    // The name is a single "CN=" part relative to the opened unit, so the computer must lie
    // directly in it; one in a unit further down is not found.
    hr = container.getObject(QStringLiteral("computer"), relativeName, &computer);
    if (vplat::failed(hr)) {
        errorCode = long(hr);
        errorText = QStringLiteral("Failed to get machine: ") + hresultText(hr);
        qWarning().noquote() << " Get computer object: " + QString::number(hr) + " (" + errorText + ")";
        return 0;
    }
    // Decides between two ways of deleting. The container can delete a child by class and name,
    // but a computer object with objects below it needs its own delete operations.
    if (!computer.hasDeleteOps()) {
        // Without the delete operations only a leaf goes, through its container; whether
        // it went is what the caller hears.
        hr = container.deleteChild(QStringLiteral("computer"), relativeName);
        if (vplat::failed(hr)) {
            errorCode = long(hr);
            errorText = QStringLiteral("Failed to delete machine: ") + hresultText(hr);
            qWarning().noquote() << " Delete computer object: " + QString::number(hr) + " (" + errorText + ")";
            return 0;
        }
        qDebug() << "Machine Deleted successfuly.";
        return 1;
    }
    qDebug() << "Delete ops container obtained";
    // Takes the objects below the computer along with it, so there is no need to empty it first.
    hr = computer.deleteObject(0);
    if (vplat::failed(hr)) {
        errorCode = long(hr);
        errorText = QStringLiteral("Failed to delete machine container: ") + hresultText(hr);
        qWarning().noquote() << " Recursive Delete computer object: " + QString::number(hr) + " (" + errorText + ")";
        return 0;
    }
    qDebug() << "Machine Deleted successfuly from ops container.";
    return 1;
}
