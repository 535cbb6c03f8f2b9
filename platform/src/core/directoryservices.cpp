/*
 * Answers domain join, local group and LDAP container calls from one JSON state file,
 * directory.json. DirectoryServices reads or edits its join, domains and localGroups entries;
 * openContainer checks the credentials and fills an AdsContainer, whose getObject fills an
 * AdsObject. Both carry names rather than data, so later calls look the file up again. Each
 * operation asks for a fault before anything else, and edits run inside StateFiles::update, so the
 * checks and the change see the same state. Failing Win32-style calls also set the last error,
 * while the HRESULT-style ones return their code alone.
 */
#include "vplat/directoryservices.h"

#include "vplat/com.h"
#include "vplat/computeridentity.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QVariantMap>
#include <QtDebug>
#include <optional>

namespace vplat {

namespace {

// kDomains and kLocalGroups are keys at the top of the state, the first an array of domains, the
// second a map from group name to member array. kContainers sits inside one domain and maps a
// distinguished name to its array of objects.
const QString kDomains = QStringLiteral("domains");
const QString kContainers = QStringLiteral("containers");
const QString kLocalGroups = QStringLiteral("localGroups");

// An empty result lets the call go on; a value is the code the caller returns at once, cast to
// Win32Error or HResult as its own signature needs.
std::optional<qint64> directoryFault(const QString &root, const char *operation, const QVariantMap &match = {})
{
    return Faults(root).take(QStringLiteral("directory"), QLatin1String(operation), match);
}

// Keeps the returned code and the thread's last error the same, so a caller may check either one.
Win32Error failWith(Win32Error code)
{
    setLastError(code);
    return code;
}

// A directory.json that did not take the edit (it did not read, or was not written): the
// machine's domain controller did not answer, which a join tries again, never a domain that
// refused.
Win32Error unanswered(const char *operation)
{
    // The log line has to come first: failWith overwrites the last error that the store left, and
    // with it the cause worth logging.
    qWarning().noquote() << "platform: the directory did not store" << operation << "(error" << lastError()
                         << "): it answers as a domain controller that cannot be reached";
    return failWith(ErrorNoSuchDomain);
}

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A distinguished name compared as the directory does: without case and without the
// blanks around its separators.
QString normalDn(const QString &dn)
{
    // Trims both sides of the first equals sign in each part and lowers the case last: "OU=Desks ,
    // DC = Example" becomes "ou=desks,dc=example". The result is for comparing only; the table's
    // keys keep their own spelling.
    QStringList parts = dn.split(QLatin1Char(','));
    for (QString &part : parts) {
        const int equals = part.indexOf(QLatin1Char('='));
        part = equals < 0 ? part.trimmed()
                          : part.left(equals).trimmed() + QLatin1Char('=') + part.mid(equals + 1).trimmed();
    }
    return parts.join(QLatin1Char(',')).toLower();
}

// Takes the flat or the DNS name. It gives the index, not the object, because an edit must put its
// changed copy back at that place; -1 means no such domain.
int findDomain(const QJsonArray &domains, const QString &name)
{
    for (int i = 0; i < domains.size(); ++i) {
        const QJsonObject domain = domains.at(i).toObject();
        if (sameText(domain.value(QLatin1String("flat")).toString(), name)
            || sameText(domain.value(QLatin1String("dns")).toString(), name))
            return i;
    }
    return -1;
}

// For a domain with the DNS name example.com this is "CN=Computers,DC=example,DC=com".
QString defaultContainer(const QJsonObject &domain)
{
    return QStringLiteral("CN=Computers,")
           + DirectoryServices::domainComponents(domain.value(QLatin1String("dns")).toString());
}

// The key of the container in the domain's table, or empty when the domain has none of
// that name; the default container always exists.
QString findContainer(const QJsonObject &domain, const QString &dn)
{
    // The key is returned as the table spells it, not as the caller did, because later lookups by
    // that key are exact.
    const QString wanted = normalDn(dn);
    const QJsonObject containers = domain.value(kContainers).toObject();
    for (auto it = containers.constBegin(); it != containers.constEnd(); ++it) {
        if (normalDn(it.key()) == wanted)
            return it.key();
    }
    // Reached when no key matched. A default container without a key reads as an empty object
    // array, and a join that creates the account adds the key.
    return normalDn(defaultContainer(domain)) == wanted ? defaultContainer(domain) : QString();
}

// Whether the domain knows the account ("user", "FLAT\user" or "user@dns") with that
// password.
bool accountMatches(const QJsonObject &domain, const QString &account, const QString &password)
{
    QString user = account;
    const int slash = account.indexOf(QLatin1Char('\\'));
    const int at = account.lastIndexOf(QLatin1Char('@'));
    if (slash >= 0) {
        // Before the backslash the flat and the DNS name both count; after an at sign only the DNS
        // name does.
        if (!sameText(account.left(slash), domain.value(QLatin1String("flat")).toString())
            && !sameText(account.left(slash), domain.value(QLatin1String("dns")).toString()))
            return false;
        user = account.mid(slash + 1);
    } else if (at >= 0) {
        if (!sameText(account.mid(at + 1), domain.value(QLatin1String("dns")).toString()))
            return false;
        user = account.left(at);
    }
    // The first entry with this user name decides. The name is compared without case, the password
    // exactly. An unknown user and a wrong password both give false, so callers report one and the
    // same logon failure.
    for (const QJsonValue &value : domain.value(QLatin1String("accounts")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (sameText(entry.value(QLatin1String("user")).toString(), user))
            return entry.value(QLatin1String("password")).toString() == password;
    }
    return false;
}

bool accountKnown(const QJsonArray &domains, const QString &domainAndAccount)
{
    const int slash = domainAndAccount.indexOf(QLatin1Char('\\'));
    if (slash < 0)
        return false;
    const int index = findDomain(domains, domainAndAccount.left(slash));
    if (index < 0)
        return false;
    const QString user = domainAndAccount.mid(slash + 1);
    for (const QJsonValue &value : domains.at(index).toObject().value(QLatin1String("accounts")).toArray()) {
        if (sameText(value.toObject().value(QLatin1String("user")).toString(), user))
            return true;
    }
    return false;
}

// "CN=DESK1" (with backslash escapes) as the object's common name.
QString commonNameOf(const QString &relativeName)
{
    if (!relativeName.startsWith(QLatin1String("CN="), Qt::CaseInsensitive))
        return QString();
    QString name;
    const QString escaped = relativeName.mid(3);
    // A backslash is dropped and the character after it kept as it stands, so "CN=DESK\,1" gives
    // "DESK,1". A backslash at the very end has nothing to escape and stays.
    for (int i = 0; i < escaped.size(); ++i) {
        if (escaped.at(i) == QLatin1Char('\\') && i + 1 < escaped.size())
            ++i;
        name += escaped.at(i);
    }
    return name;
}

// Compares without case, so DESK1 and desk1 are one object and a second join does not add another;
// -1 when there is none.
int findObject(const QJsonArray &objects, const QString &commonName)
{
    for (int i = 0; i < objects.size(); ++i) {
        if (sameText(objects.at(i).toObject().value(QLatin1String("cn")).toString(), commonName))
            return i;
    }
    return -1;
}

QString pendingOrCurrentName(const QString &root, bool pending)
{
    // A name that waits for the next rename goes first, so that the computer object gets the name
    // the machine is about to take. With none waiting, the current host name serves.
    if (pending) {
        const QString name = StateFiles(root)
                                 .read(QStringLiteral("machine.json"))
                                 .value(QLatin1String("identity"))
                                 .toObject()
                                 .value(QLatin1String("pendingHostName"))
                                 .toString();
        if (!name.isEmpty())
            return name;
    }
    QString name;
    quint32 size = 256;
    Host::instance().identity().computerNameEx(ComputerNamePhysicalDnsHostname, &name, &size);
    return name;
}

}  // namespace

DirectoryServices::DirectoryServices(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString DirectoryServices::fileName()
{
    return QStringLiteral("directory.json");
}

QString DirectoryServices::azureADJoinedKey()
{
    return QStringLiteral("aadJoined");
}

// Turns "eu.example.com" into "DC=eu,DC=example,DC=com". Empty labels are skipped, so a trailing
// dot changes nothing, and an empty name gives an empty string, which openContainer has to guard
// against.
QString DirectoryServices::domainComponents(const QString &dnsName)
{
    QStringList parts;
    for (const QString &label : dnsName.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        parts << QStringLiteral("DC=") + label;
    return parts.join(QLatin1Char(','));
}

Win32Error DirectoryServices::joinInformation(QString *name, JoinStatus *status) const
{
    if (const auto fault = directoryFault(m_hostRoot, "joinInformation"))
        return failWith(Win32Error(*fault));
    const QJsonObject join = StateFiles(m_hostRoot).read(fileName()).value(QStringLiteral("join")).toObject();
    // A missing status reads as a workgroup, so a state with no join entry describes a machine in
    // WORKGROUP. A status with any other text than the three below leaves Unknown.
    const QString kind = join.value(QStringLiteral("status")).toString(QStringLiteral("workgroup"));
    JoinStatus result = Unknown;
    if (kind.compare(QLatin1String("domain"), Qt::CaseInsensitive) == 0)
        result = Domain;
    else if (kind.compare(QLatin1String("workgroup"), Qt::CaseInsensitive) == 0)
        result = Workgroup;
    else if (kind.compare(QLatin1String("unjoined"), Qt::CaseInsensitive) == 0)
        result = Unjoined;
    if (status)
        *status = result;
    // Only a workgroup gets a default name; for the other states a missing name is passed on as
    // empty. Both outputs may be null when the caller does not want them.
    if (name) {
        *name = join.value(QStringLiteral("name")).toString();
        if (name->isEmpty() && result == Workgroup)
            *name = QStringLiteral("WORKGROUP");
    }
    return ErrorSuccess;
}

Win32Error DirectoryServices::joinDomain(const QString &domainName, const QString &ou, const QString &account,
                                         const QString &password, quint32 options)
{
    if (const auto fault = directoryFault(m_hostRoot, "joinDomain", {{QStringLiteral("domain"), domainName}}))
        return failWith(Win32Error(*fault));
    // Worked out before the edit starts, since it comes from machine.json and the host's identity,
    // not from the directory state.
    const QString computer = pendingOrCurrentName(m_hostRoot, options & NetSetupJoinWithNewName);
    Win32Error result = ErrorSuccess;
    // The callback leaves its reason in result and returns false before it has touched the state.
    // The order of the checks decides which error wins: domain, then account, then container, then
    // an existing join, so a wrong password hides a wrong ou.
    const bool stored = StateFiles(m_hostRoot).update(fileName(), [&](QJsonObject &state) {
        QJsonArray domains = state.value(kDomains).toArray();
        const int index = findDomain(domains, domainName);
        if (index < 0 || !(options & NetSetupJoinDomain)) {
            result = ErrorNoSuchDomain;
            return false;
        }
        QJsonObject domain = domains.at(index).toObject();
        if (!accountMatches(domain, account, password)) {
            result = ErrorLogonFailure;
            return false;
        }
        // The default container is always found, so ErrorFileNotFound can only come from an ou
        // that the caller named.
        const QString container = findContainer(domain, ou.isEmpty() ? defaultContainer(domain) : ou);
        if (container.isEmpty()) {
            result = ErrorFileNotFound;
            return false;
        }
        // A machine already in a domain, even this same one, is refused unless
        // NetSetupDomainJoinIfJoined is set.
        QJsonObject join = state.value(QStringLiteral("join")).toObject();
        if (sameText(join.value(QStringLiteral("status")).toString(), QStringLiteral("domain"))
            && !(options & NetSetupDomainJoinIfJoined)) {
            result = ErrorAlreadyExists;
            return false;
        }
        if (options & NetSetupAcctCreate) {
            // These JSON values are copies, so each changed level must go back into the one above
            // it: objects into containers, containers into domain, domain into domains, domains
            // into state. Leave out one step and the new object is lost.
            QJsonObject containers = domain.value(kContainers).toObject();
            QJsonArray objects = containers.value(container).toArray();
            // An object that is already there is kept as it is, along with any children it holds.
            if (findObject(objects, computer) < 0)
                objects.append(QJsonObject{{QStringLiteral("cn"), computer}});
            containers.insert(container, objects);
            domain.insert(kContainers, containers);
            domains.replace(index, domain);
            state.insert(kDomains, domains);
        }
        // The flat name is stored even when the caller gave the DNS name; unjoinDomain later finds
        // the domain by it. Without NetSetupAcctCreate the join is still recorded, but no computer
        // object is added.
        state.insert(QStringLiteral("join"),
                     QJsonObject{{QStringLiteral("status"), QStringLiteral("domain")},
                                 {QStringLiteral("name"), domain.value(QLatin1String("flat")).toString()}});
        return true;
    });
    // Has to be tested before result, which still says success when the callback did not run or
    // its edit was not written.
    if (!stored)
        return unanswered("a join");
    return result == ErrorSuccess ? result : failWith(result);
}

Win32Error DirectoryServices::unjoinDomain(const QString &account, const QString &password, quint32 options)
{
    Q_UNUSED(options)
    if (const auto fault = directoryFault(m_hostRoot, "unjoinDomain"))
        return failWith(Win32Error(*fault));
    Win32Error result = ErrorSuccess;
    const bool stored = StateFiles(m_hostRoot).update(fileName(), [&](QJsonObject &state) {
        const QJsonObject join = state.value(QStringLiteral("join")).toObject();
        if (!sameText(join.value(QStringLiteral("status")).toString(), QStringLiteral("domain"))) {
            result = NerrSetupNotJoined;
            return false;
        }
        const QJsonArray domains = state.value(kDomains).toArray();
        const int index = findDomain(domains, join.value(QStringLiteral("name")).toString());
        // An empty account skips the credential check, so a machine can leave a domain that is no
        // longer in the file. With an account given, a missing domain counts as a failed logon.
        if (!account.isEmpty() && (index < 0 || !accountMatches(domains.at(index).toObject(), account, password))) {
            result = ErrorLogonFailure;
            return false;
        }
        // Only the join entry changes. The computer object stays in its container until
        // deleteChild or deleteObject takes it out.
        state.insert(QStringLiteral("join"), QJsonObject{{QStringLiteral("status"), QStringLiteral("workgroup")},
                                                         {QStringLiteral("name"), QStringLiteral("WORKGROUP")}});
        return true;
    });
    if (!stored)
        return unanswered("a removal from the domain");
    return result == ErrorSuccess ? result : failWith(result);
}

Win32Error DirectoryServices::localGroupAdd(const QString &group)
{
    if (const auto fault = directoryFault(m_hostRoot, "localGroupAdd", {{QStringLiteral("group"), group}}))
        return failWith(Win32Error(*fault));
    if (group.trimmed().isEmpty())
        return failWith(ErrorInvalidParameter);
    Win32Error result = ErrorSuccess;
    const bool stored = StateFiles(m_hostRoot).update(fileName(), [&](QJsonObject &state) {
        QJsonObject groups = state.value(kLocalGroups).toObject();
        // Walks the keys because a QJsonObject lookup is case-sensitive, and "Ops" and "ops" must
        // count as one group.
        for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
            if (sameText(it.key(), group)) {
                result = ErrorAliasExists;
                return false;
            }
        }
        groups.insert(group, QJsonArray());
        state.insert(kLocalGroups, groups);
        return true;
    });
    // The machine's own groups: the store's refusal is the answer.
    if (!stored)
        return lastError();
    return result == ErrorSuccess ? result : failWith(result);
}

Win32Error DirectoryServices::localGroupAddMember(const QString &group, const QString &domainAndAccount)
{
    if (const auto fault = directoryFault(m_hostRoot, "localGroupAddMember", {{QStringLiteral("group"), group}}))
        return failWith(Win32Error(*fault));
    Win32Error result = ErrorSuccess;
    const bool stored = StateFiles(m_hostRoot).update(fileName(), [&](QJsonObject &state) {
        QJsonObject groups = state.value(kLocalGroups).toObject();
        QString key;
        // Keeps the group's stored spelling. Inserting the members under the caller's spelling
        // would make a second group beside the first.
        for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
            if (sameText(it.key(), group))
                key = it.key();
        }
        if (key.isEmpty()) {
            result = ErrorNoSuchAlias;
            return false;
        }
        // The group is looked for first, then the account, then a duplicate, so an unknown account
        // in an unknown group is reported as ErrorNoSuchAlias.
        if (!accountKnown(state.value(kDomains).toArray(), domainAndAccount)) {
            result = ErrorNoneMapped;
            return false;
        }
        QJsonArray members = groups.value(key).toArray();
        for (const QJsonValue &member : std::as_const(members)) {
            if (sameText(member.toString(), domainAndAccount)) {
                result = ErrorMemberInAlias;
                return false;
            }
        }
        members.append(domainAndAccount);
        groups.insert(key, members);
        state.insert(kLocalGroups, groups);
        return true;
    });
    if (!stored)
        return lastError();
    return result == ErrorSuccess ? result : failWith(result);
}

Win32Error DirectoryServices::dcDnsDomainName(const QString &flatName, QString *dnsName) const
{
    if (const auto fault = directoryFault(m_hostRoot, "dcDnsDomainName", {{QStringLiteral("domain"), flatName}}))
        return failWith(Win32Error(*fault));
    const QJsonArray domains = StateFiles(m_hostRoot).read(fileName()).value(kDomains).toArray();
    for (const QJsonValue &value : domains) {
        const QJsonObject domain = value.toObject();
        // Only flat names are looked at. The test for an empty name keeps it from matching a
        // domain entry that has no flat name.
        if (!flatName.isEmpty() && sameText(domain.value(QLatin1String("flat")).toString(), flatName)) {
            if (dnsName)
                *dnsName = domain.value(QLatin1String("dns")).toString();
            return ErrorSuccess;
        }
    }
    return failWith(ErrorNoSuchDomain);
}

HResult DirectoryServices::openContainer(const QString &ldapPath, const QString &user, const QString &password,
                                         AdsContainer *container) const
{
    if (const auto fault = directoryFault(m_hostRoot, "openContainer", {{QStringLiteral("path"), ldapPath}}))
        return HResult(*fault);
    // As with real ADSI calls, COM must have been initialized on the calling thread; another
    // thread's initialization does not count.
    if (!comInitializedOnThisThread())
        return HrCoNotInitialized;
    const QLatin1String scheme("LDAP://");
    if (!ldapPath.startsWith(scheme, Qt::CaseInsensitive))
        return HrDsNoSuchObject;
    QString dn = ldapPath.mid(scheme.size());
    // "LDAP://server/OU=..." names the server to ask first.
    const int slash = dn.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        dn = dn.mid(slash + 1);
    const QJsonArray domains = StateFiles(m_hostRoot).read(fileName()).value(kDomains).toArray();
    for (const QJsonValue &value : domains) {
        const QJsonObject domain = value.toObject();
        const QString suffix = normalDn(domainComponents(domain.value(QLatin1String("dns")).toString()));
        const QString wanted = normalDn(dn);
        // The comma in front of the suffix keeps matches on whole components:
        // "dc=notexample,dc=com" does not end in ",dc=example,dc=com". A domain without a DNS name
        // has an empty suffix and is passed over.
        if (suffix.isEmpty() || !(wanted == suffix || wanted.endsWith(QLatin1Char(',') + suffix)))
            continue;
        // The first domain whose suffix fits gives the final answer. Credentials are checked
        // before the container, so a bad password is reported even for a path that does not exist.
        if (!accountMatches(domain, user, password))
            return HrLogonFailure;
        const QString key = findContainer(domain, dn);
        if (key.isEmpty())
            return HrDsNoSuchObject;
        // Filled only on success, so a failed call leaves the caller's object alone. The DN stored
        // is the table's key, which getObject and editContainer look up exactly.
        if (container) {
            container->m_hostRoot = m_hostRoot;
            container->m_domain = domain.value(QLatin1String("flat")).toString();
            container->m_dn = key;
        }
        return HrOk;
    }
    return HrDsNoSuchObject;
}

namespace {

// Edits the object list of one container of one domain under the file's lock.
HResult editContainer(const QString &root, const QString &domainName, const QString &containerDn,
                      const std::function<HResult(QJsonArray &objects)> &edit)
{
    // This answer stands when the domain is not in the file; otherwise the edit's own result
    // replaces it.
    HResult result = HrDsNoSuchObject;
    const bool stored = StateFiles(root).update(DirectoryServices::fileName(), [&](QJsonObject &state) {
        QJsonArray domains = state.value(kDomains).toArray();
        const int index = findDomain(domains, domainName);
        if (index < 0)
            return false;
        QJsonObject domain = domains.at(index).toObject();
        QJsonObject containers = domain.value(kContainers).toObject();
        QJsonArray objects = containers.value(containerDn).toArray();
        // The edit works on a copy of the list, and a failed code returns before that copy is put
        // back, so a half-made change never reaches the state.
        result = edit(objects);
        if (failed(result))
            return false;
        containers.insert(containerDn, objects);
        domain.insert(kContainers, containers);
        domains.replace(index, domain);
        state.insert(kDomains, domains);
        return true;
    });
    // An object that was not taken out (nor looked for) is no object that is not there.
    if (!stored) {
        qWarning().noquote() << "platform: the directory did not store the removal of an object (error" << lastError()
                             << ")";
        return HrDsServerDown;
    }
    return result;
}

}  // namespace

HResult AdsContainer::getObject(const QString &className, const QString &relativeName, AdsObject *object) const
{
    if (const auto fault = directoryFault(m_hostRoot, "getObject", {{QStringLiteral("name"), relativeName}}))
        return HResult(*fault);
    if (!isValid() || !sameText(className, QStringLiteral("computer")))
        return HrDsNoSuchObject;
    const QJsonArray domains = StateFiles(m_hostRoot).read(DirectoryServices::fileName()).value(kDomains).toArray();
    const int index = findDomain(domains, m_domain);
    if (index < 0)
        return HrDsNoSuchObject;
    const QJsonArray objects =
        domains.at(index).toObject().value(kContainers).toObject().value(m_dn).toArray();
    // An object is known by its unescaped common name, while the AdsObject keeps the relative name
    // as given and deleteObject unescapes it again.
    if (findObject(objects, commonNameOf(relativeName)) < 0)
        return HrDsNoSuchObject;
    if (object) {
        object->m_hostRoot = m_hostRoot;
        object->m_domain = m_domain;
        object->m_containerDn = m_dn;
        object->m_relativeName = relativeName;
        // Settled once, here: a fault on queryDeleteOps still yields an object, but its
        // deleteObject will answer HrNoInterface. A caller can then fall back on deleteChild,
        // which does not look at this flag.
        object->m_deleteOps =
            !directoryFault(m_hostRoot, "queryDeleteOps", {{QStringLiteral("name"), relativeName}}).has_value();
    }
    return HrOk;
}

HResult AdsContainer::deleteChild(const QString &className, const QString &relativeName)
{
    if (const auto fault = directoryFault(m_hostRoot, "deleteChild", {{QStringLiteral("name"), relativeName}}))
        return HResult(*fault);
    if (!isValid() || !sameText(className, QStringLiteral("computer")))
        return HrDsNoSuchObject;
    return editContainer(m_hostRoot, m_domain, m_dn, [&](QJsonArray &objects) {
        // Searched again under the edit, because positions shift when other objects are removed.
        const int at = findObject(objects, commonNameOf(relativeName));
        if (at < 0)
            return HrDsNoSuchObject;
        // An object with entries of its own under "children" is refused and stays; only a leaf can
        // go this way.
        if (!objects.at(at).toObject().value(QLatin1String("children")).toArray().isEmpty())
            return HrDsCantOnNonLeaf;
        objects.removeAt(at);
        return HrOk;
    });
}

HResult AdsObject::deleteObject(quint32 flags)
{
    Q_UNUSED(flags)
    if (const auto fault = directoryFault(m_hostRoot, "deleteObject", {{QStringLiteral("name"), m_relativeName}}))
        return HResult(*fault);
    if (!isValid() || !m_deleteOps)
        return HrNoInterface;
    // Does not look at "children": they live inside the entry and go with it, where deleteChild
    // would refuse.
    return editContainer(m_hostRoot, m_domain, m_containerDn, [&](QJsonArray &objects) {
        const int at = findObject(objects, commonNameOf(m_relativeName));
        if (at < 0)
            return HrDsNoSuchObject;
        objects.removeAt(at);
        return HrOk;
    });
}

}  // namespace vplat
