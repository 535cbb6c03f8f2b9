#pragma once

#include "vplat/registry.h"

#include <QString>
#include <QStringList>
#include <QJsonObject>
#include <QVariant>
#include <functional>

namespace vplat {

// The part of QSettings(path, QSettings::NativeFormat) the agent uses, over the host's
// registry (Host::registry()): on Linux Qt's native format is no registry.
//
// Keys are "subkey/.../value" relative to the path ("\" works as "/" too). The unnamed
// (default) value of a key is "Default", or "."; a value really named "Default" wins.
// Values read as Qt's native format gives them: RegSz and RegExpandSz as QString,
// RegDword as int, RegQword as qint64, RegMultiSz as QStringList, RegBinary as
// QByteArray. Each call reads the registry as it is at that moment; writes go to the
// registry at once (no sync()).
class RegistrySettings {
public:
    explicit RegistrySettings(const QString &path);   // "HKEY_LOCAL_MACHINE\\SOFTWARE\\…"
    RegistrySettings(const QString &path, const QString &hostRoot);   // another host's registry (tools)

    QVariant value(const QString &key, const QVariant &fallback = {}) const;   // fallback when missing
    bool contains(const QString &key) const;

    // Creates the missing keys. int and uint → RegDword, qint64 and quint64 → RegQword,
    // QStringList → RegMultiSz, QByteArray → RegBinary, anything else → its text as
    // RegSz. false when the value was not stored: the path names no registry root
    // (ErrorInvalidParameter, with a warning), or the registry's file did not take it
    // (its refusal as lastError).
    [[nodiscard]] bool setValue(const QString &key, const QVariant &value);

    // Every value of the whole subtree, in this fixed order: at each key its values sorted
    // without case, then each subkey, sorted without case, with everything below it.
    QStringList allKeys() const;
    QStringList childGroups() const;   // the subkeys of the path, sorted without case

private:
    QJsonObject registryFile() const;
    [[nodiscard]] bool update(const std::function<bool(QJsonObject &)> &edit);

    QString m_hostRoot;   // empty: the host of this process
    bool m_valid = false;
    RegRoot m_root = RegRoot::LocalMachine;
    QStringList m_path;
};

}  // namespace vplat
