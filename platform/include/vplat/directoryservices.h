#pragma once

#include "vplat/codes.h"

#include <QString>
#include <QStringList>

namespace vplat {

// Join options of NetJoinDomain, with the platform's values.
constexpr quint32 NetSetupJoinDomain = 0x1;
constexpr quint32 NetSetupAcctCreate = 0x2;
constexpr quint32 NetSetupDomainJoinIfJoined = 0x20;
constexpr quint32 NetSetupJoinWithNewName = 0x400;

class AdsObject;

// A container of the directory (IADsContainer stand-in), bound by
// DirectoryServices::openContainer. Every call reads the host's directory anew.
class AdsContainer {
public:
    bool isValid() const { return !m_hostRoot.isEmpty(); }
    QString distinguishedName() const { return m_dn; }

    // IADsContainer::GetObject: the object of that class and relative name ("CN=<name>")
    // in this container; HrDsNoSuchObject when there is none. Only "computer" objects live
    // in the simulated directory. Fault point: directory/getObject (match "name").
    HResult getObject(const QString &className, const QString &relativeName, AdsObject *object) const;
    // IADsContainer::Delete: a leaf object only (HrDsCantOnNonLeaf when it has children).
    // Fault point: directory/deleteChild (match "name").
    [[nodiscard]] HResult deleteChild(const QString &className, const QString &relativeName);

private:
    friend class DirectoryServices;
    QString m_hostRoot;
    QString m_domain;   // flat name
    QString m_dn;
};

// One directory object (IADs stand-in) as a container handed it out.
class AdsObject {
public:
    bool isValid() const { return !m_hostRoot.isEmpty(); }
    // QueryInterface for IADsDeleteOps; false when the fault directory/queryDeleteOps
    // (match "name") was taken as the object was fetched.
    bool hasDeleteOps() const { return m_deleteOps; }
    // IADsDeleteOps::DeleteObject: the object with everything below it. HrNoInterface
    // without delete operations. Fault point: directory/deleteObject (match "name").
    [[nodiscard]] HResult deleteObject(quint32 flags);

private:
    friend class AdsContainer;
    QString m_hostRoot;
    QString m_domain;
    QString m_containerDn;
    QString m_relativeName;
    bool m_deleteOps = false;
};

// The machine's directory: its membership, the domains it can reach and its local groups
// (network-management and ADSI stand-in), from the host's directory.json in both modes:
//
//   "join": { "status": "domain", "name": "CORP" },
//   "domains": [ { "flat": "CORP", "dns": "corp.example",
//                  "accounts": [ { "user": "admin", "password": "..." } ],
//                  "containers": { "OU=VDI,DC=corp,DC=example": [ { "cn": "DESK1", "children": ["..."] } ],
//                                  "CN=Computers,DC=corp,DC=example": [] } } ],
//   "localGroups": { "Administrators": [ "CORP\\admin" ] },
//   "keyVaults": [ { "name": "kv", "appId": "...", "appKey": "...",
//                    "domainUser": "CORP\\admin", "domainPassword": "..." } ]
//
// status: "unjoined", "workgroup" or "domain"; a host without the file or the member is
// in the workgroup "WORKGROUP". Every domain has the default container "CN=Computers,"
// followed by its DNS name as DC components. An account is named "user", "FLAT\user" or
// "user@dns". Every operation has a fault point directory/<operation> and sets the last
// error (or returns the HRESULT) on failure. A change the file did not take (it is there
// and did not read, or was not written) is answered as a directory that did not answer:
// joinDomain and unjoinDomain fail with ErrorNoSuchDomain (the domain controller could not
// be reached), deleteChild and deleteObject with HrDsServerDown, and the local groups'
// calls with the file's refusal. The secrets of this file are test data.
class DirectoryServices {
public:
    enum JoinStatus { Unknown = 0, Unjoined = 1, Workgroup = 2, Domain = 3 };

    explicit DirectoryServices(const QString &hostRoot);

    // The domain or workgroup name and the kind of membership; the error code (0 on
    // success), also set as the last error on failure.
    Win32Error joinInformation(QString *name, JoinStatus *status) const;

    // NetJoinDomain: ErrorNoSuchDomain for an unknown domain, ErrorLogonFailure for an
    // account or password it does not know, ErrorFileNotFound for a missing OU. With
    // NetSetupAcctCreate the computer object "CN=<name>" is created in the OU, or in
    // "CN=Computers" without one; the name is the pending one with
    // NetSetupJoinWithNewName, else the current one. A machine in a domain joins only with
    // NetSetupDomainJoinIfJoined (ErrorAlreadyExists otherwise).
    [[nodiscard]] Win32Error joinDomain(const QString &domain, const QString &ou, const QString &account, const QString &password,
                          quint32 options);
    // NetUnjoinDomain: NerrSetupNotJoined outside a domain; ErrorLogonFailure for an
    // account the domain does not know. The machine is then in "WORKGROUP".
    [[nodiscard]] Win32Error unjoinDomain(const QString &account, const QString &password, quint32 options);

    // NetLocalGroupAdd: ErrorAliasExists when the group exists (name without case).
    [[nodiscard]] Win32Error localGroupAdd(const QString &group);
    // NetLocalGroupAddMembers (level 3): ErrorNoSuchAlias without the group,
    // ErrorNoneMapped for an account no known domain has, ErrorMemberInAlias when it is a
    // member already.
    [[nodiscard]] Win32Error localGroupAddMember(const QString &group, const QString &domainAndAccount);

    // DsGetDcNameW(DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME): ErrorNoSuchDomain when no
    // domain has that flat name.
    Win32Error dcDnsDomainName(const QString &flatName, QString *dnsName) const;

    // ADsOpenObject("LDAP://<dn>", user, password, ADS_SECURE_AUTHENTICATION, container):
    // HrCoNotInitialized without COM on the thread, HrDsNoSuchObject for an unknown domain
    // or container, HrLogonFailure for an account or password the domain does not know.
    HResult openContainer(const QString &ldapPath, const QString &user, const QString &password,
                          AdsContainer *container) const;

    static QString fileName();   // "directory.json"
    // The file's Azure AD join flag: only child programs change it (the join script and
    // "dsregcmd /leave"), never the agent through this interface.
    static QString azureADJoinedKey();   // "aadJoined"
    // "DC=corp,DC=example" of "corp.example".
    static QString domainComponents(const QString &dnsName);

private:
    QString m_hostRoot;
};

}  // namespace vplat
