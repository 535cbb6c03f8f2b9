#pragma once

#include "vplat/registry.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <functional>
#include <optional>

// The JSON tree of registry.json, shared by the raw registry, the settings reader and the
// host's editors. A key node is { "keys": { name: node }, "values": { name: value } };
// names are found without case and stored with the case they were created with.
namespace vplat::regtree {

QStringList splitPath(const QString &path);     // on "\" and "/", empty parts dropped
bool parseRootName(const QString &name, RegRoot *root);

// The stored spelling of a member named like name (without case).
std::optional<QString> findName(const QJsonObject &members, const QString &name);

std::optional<QJsonObject> findKey(const QJsonObject &file, RegRoot root, const QStringList &path,
                                   QStringList *storedPath = nullptr);

// Runs edit on the node of path, creating missing keys when create is set. false (and
// nothing changed) when a key is missing or edit returns false.
bool editKey(QJsonObject &file, RegRoot root, const QStringList &path, bool create,
             const std::function<bool(QJsonObject &node)> &edit);

QStringList subkeyNames(const QJsonObject &node);    // sorted without case
QStringList valueNames(const QJsonObject &node);     // sorted without case
std::optional<RegValue> findValue(const QJsonObject &node, const QString &name);
void putValue(QJsonObject &node, const QString &name, const RegValue &value);
bool removeValue(QJsonObject &node, const QString &name);
bool removeSubkey(QJsonObject &node, const QString &name);

RegValue valueFromJson(const QJsonObject &json);
QJsonObject valueToJson(const RegValue &value);

// What a change of the file did, for the notifications: key paths in lower case with
// their long root name ("hkey_local_machine\software\x").
struct Change {
    enum Kind { Subkeys, Values, Removed } kind;   // subkeys of path created/deleted; values of path
                                                  // written; the key path itself removed
    QString path;
};
QList<Change> diff(const QJsonObject &before, const QJsonObject &after);

}  // namespace vplat::regtree
