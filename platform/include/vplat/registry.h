#pragma once

#include "vplat/codes.h"
#include "vplat/wait.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

namespace vplat {

namespace detail {
struct RegKeyState;
}

enum class RegRoot { LocalMachine, Users, ClassesRoot, CurrentUser };

// A registry value: its type (RegSz, RegExpandSz, RegBinary, RegDword, RegMultiSz,
// RegQword of codes.h) and its data as QString, QByteArray, quint32, QStringList or
// quint64 in that order.
struct RegValue {
    quint32 type = RegSz;
    QVariant data;

    bool operator==(const RegValue &other) const { return type == other.type && data == other.data; }
};

// An open key (HKEY). Copies share the handle; closing any copy closes them all.
class RegKey {
public:
    RegKey() = default;
    bool isValid() const;

private:
    friend class Registry;
    std::shared_ptr<detail::RegKeyState> m_state;
};

// The simulated registry of a host root: <hostRoot>/registry.json in both modes.
//
//   { "HKEY_LOCAL_MACHINE": { "keys": { "SOFTWARE": { "keys": { ... },
//         "values": { "UBR": { "type": 4, "data": 2031 },
//                     "ProductName": { "type": 1, "data": "Windows 10 Enterprise" } } } } },
//     "HKEY_USERS": { ... }, "HKEY_CLASSES_ROOT": { ... }, "HKEY_CURRENT_USER": { ... } }
//
// Data in the file: text for RegSz and RegExpandSz, a number for RegDword, decimal text
// for RegQword (64 bits survive JSON), hexadecimal text for RegBinary, an array of texts
// for RegMultiSz. Key and value names keep their case and are compared without it; the
// unnamed (default) value has the name "". One view only: KeyWow64_64Key is accepted and
// ignored. Subkeys enumerate sorted without case, a fixed order.
//
// Results are Win32 codes (0 = success), also set as the thread's last error on failure.
// A handle allows what its access mask grants: KeyQueryValue for queryValue,
// KeySetValue for setValue and deleteValue, KeyEnumerateSubKeys for enumKey, KeyNotify
// for notifyChangeKeyValue (else ErrorAccessDenied). A call on a handle whose key was
// deleted since gives ErrorKeyDeleted; on a closed or empty handle ErrorInvalidHandle.
//
// Fault points: registry/openKey (match "path", the full key path with its long root
// name, and "access" in decimal, e.g. 983103 for KeyAllAccess), registry/deleteKey
// (match "path").
class Registry {
public:
    explicit Registry(const QString &root);

    // RegOpenKeyExW: ErrorFileNotFound when the key does not exist. An empty subKey opens
    // the root (or the parent) itself.
    Win32Error openKey(RegRoot root, const QString &subKey, quint32 access, RegKey *key) const;
    Win32Error openKey(const RegKey &parent, const QString &subKey, quint32 access, RegKey *key) const;
    // RegCreateKeyExW: opens the key, creating it and its missing parents first.
    [[nodiscard]] Win32Error createKey(RegRoot root, const QString &subKey, quint32 access, RegKey *key);
    // RegCloseKey: ends a notification armed on the key, signalling its event; *key
    // becomes empty.
    Win32Error closeKey(RegKey &key);

    // RegEnumKeyExW: the index-th subkey name in the fixed order; ErrorNoMoreItems past
    // the last.
    Win32Error enumKey(const RegKey &key, quint32 index, QString *name) const;

    // RegDeleteKeyW: ErrorAccessDenied for a key that has subkeys (and for a root),
    // ErrorFileNotFound for a missing one.
    [[nodiscard]] Win32Error deleteKey(RegRoot root, const QString &subKey);
    [[nodiscard]] Win32Error deleteKey(const RegKey &parent, const QString &subKey);
    // RegDeleteTreeW: the key with everything below it.
    [[nodiscard]] Win32Error deleteTree(RegRoot root, const QString &subKey);

    Win32Error queryValue(const RegKey &key, const QString &name, RegValue *value) const;  // 2 when missing
    [[nodiscard]] Win32Error setValue(const RegKey &key, const QString &name, const RegValue &value);
    [[nodiscard]] Win32Error deleteValue(const RegKey &key, const QString &name);                       // 2 when missing

    // RegNotifyChangeKeyValue. Resets the event and arms one notification on the key:
    // RegNotifyChangeName fires when a subkey is created or deleted, RegNotifyChangeLastSet
    // when a value is written or deleted, both below the key when watchSubtree is set;
    // deleting or closing the watched key fires it too. It fires once, setting the event,
    // and must then be armed again. Changes made by any process reach it: writes of this
    // process at once, others' through the host watcher. Only keys of the host root this
    // process installed are watched. Not asynchronous: blocks until it fires.
    [[nodiscard]] Win32Error notifyChangeKeyValue(const RegKey &key, bool watchSubtree, quint32 filter, Event event,
                                                  bool asynchronous);

    // "HKEY_LOCAL_MACHINE\SOFTWARE\X" (or "HKLM\SOFTWARE\X", and HKU, HKCR, HKCU) split
    // into its root and subkey; false for an unknown root.
    static bool parsePath(const QString &path, RegRoot *root, QString *subKey);
    static QString rootName(RegRoot root);    // "HKEY_LOCAL_MACHINE", ...
    static QString fileName();                // "registry.json"

    // Tests: called each time a change fires an armed notification of this process, with
    // the watched key's path and the path of the key the change touched (full root names,
    // lower case), so a test can tell which change woke a watcher. Called while the
    // notifications are locked: it must not call the registry. Empty to remove.
    static void setNotificationHook(const std::function<void(const QString &watched, const QString &changed)> &hook);

private:
    // The handle of the key at path, whose stored names are stored (none: the key is looked
    // up now, ErrorFileNotFound when it is missing), through the open's fault point.
    Win32Error handOut(RegRoot root, const QStringList &path, QStringList stored, quint32 access, RegKey *key) const;

    QString m_root;
};

}  // namespace vplat
