/*
 * Offers registry.json as a settings store with slash-separated keys below a base path, converting
 * between QVariant and registry values. The last part of a key names a value and the parts before
 * it name subkeys. Reads load the file at each call, and writes go through one update that creates
 * missing subkeys. An instance whose path has no known root stays usable: reads give the fallback
 * or nothing, and writes fail.
 */
#include "vplat/registrysettings.h"

#include "core/registrytree.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/registry.h"
#include "vplat/statefiles.h"

#include <QtDebug>

#include <algorithm>

namespace vplat {

namespace {

// Name under which the registry's unnamed value is read, written and listed here; "." is accepted
// as a second spelling.
const QString kDefaultName = QStringLiteral("Default");

struct KeyAndName {
    QStringList keyPath;
    QString name;
};

// With base Software, X the key "View/Size" gives the path Software, X, View and the name "Size".
// An empty key gives the base path and an empty name, which is the unnamed value.
KeyAndName splitKey(const QStringList &base, const QString &key)
{
    QStringList parts = regtree::splitPath(key);
    KeyAndName result;
    result.name = parts.isEmpty() ? QString() : parts.takeLast();
    result.keyPath = base;
    result.keyPath << parts;
    return result;
}

// A value really called "Default" wins; the unnamed value is tried only if there is none.
// setValue() follows the same order, so what it writes is what this finds.
std::optional<RegValue> lookUp(const QJsonObject &node, const QString &name)
{
    std::optional<RegValue> value = regtree::findValue(node, name);
    if (!value && (name.compare(kDefaultName, Qt::CaseInsensitive) == 0 || name == QLatin1String(".")))
        value = regtree::findValue(node, QStringLiteral(""));
    return value;
}

// A DWORD comes out as a signed int, so 4294967295 reads as -1; fromNative() turns -1 back into
// 4294967295. Types without a case of their own are read as text.
QVariant toNative(const RegValue &value)
{
    switch (value.type) {
    case RegDword:
        return int(value.data.toUInt());
    case RegQword:
        return qint64(value.data.toULongLong());
    case RegMultiSz:
        return value.data.toStringList();
    case RegBinary:
        return value.data.toByteArray();
    default:
        return value.data.toString();
    }
}

// The variant's type picks the registry type. Types not listed, such as bool and double, are
// stored as text, so true is written as "true" and read back as a string.
RegValue fromNative(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
        return {RegDword, quint32(value.toUInt())};
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return {RegQword, quint64(value.toULongLong())};
    case QMetaType::QStringList:
        return {RegMultiSz, value.toStringList()};
    case QMetaType::QByteArray:
        return {RegBinary, value.toByteArray()};
    default:
        return {RegSz, value.toString()};
    }
}

// Appends the names of the node's own values, then goes down into each subkey with the prefix
// extended by its name and a slash. A value Size in subkey View is listed as "View/Size".
void collect(const QJsonObject &node, const QString &prefix, QStringList *keys)
{
    QStringList values = regtree::valueNames(node);
    // An empty name sorts before the others, so looking at the first entry is enough to find the
    // unnamed value.
    if (!values.isEmpty() && values.first().isEmpty()) {
        // The unnamed value takes its place under the name it is listed by.
        values.removeFirst();
        values << kDefaultName;
        // Sorted again because the new name belongs in the middle: Alpha, Zoom becomes Alpha,
        // Default, Zoom.
        std::sort(values.begin(), values.end(),
                  [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    }
    for (const QString &name : values)
        *keys << prefix + name;
    const QJsonObject children = node.value(QLatin1String("keys")).toObject();
    const QStringList subkeys = regtree::subkeyNames(node);
    for (const QString &subkey : subkeys)
        collect(children.value(subkey).toObject(), prefix + subkey + QLatin1Char('/'), keys);
}

}  // namespace

// An empty host root stands for the state files of the running host.
RegistrySettings::RegistrySettings(const QString &path)
    : RegistrySettings(path, QString())
{
}

RegistrySettings::RegistrySettings(const QString &path, const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
    QStringList parts = regtree::splitPath(path);
    // takeFirst() removes the root name, so m_path keeps just the keys below it: "HKCU/Software/X"
    // leaves Software, X.
    m_valid = !parts.isEmpty() && regtree::parseRootName(parts.takeFirst(), &m_root);
    m_path = parts;
}

// The state files are chosen at each call, so without an explicit root the current Host instance
// decides.
QJsonObject RegistrySettings::registryFile() const
{
    const StateFiles state = m_hostRoot.isEmpty() ? Host::instance().state() : StateFiles(m_hostRoot);
    return state.read(Registry::fileName());
}

bool RegistrySettings::update(const std::function<bool(QJsonObject &)> &edit)
{
    StateFiles state = m_hostRoot.isEmpty() ? Host::instance().state() : StateFiles(m_hostRoot);
    return state.update(Registry::fileName(), edit);
}

// The fallback is returned for a missing key as well as a missing value; a stored value is
// converted by its own type, not by that of the fallback.
QVariant RegistrySettings::value(const QString &key, const QVariant &fallback) const
{
    if (!m_valid)
        return fallback;
    const KeyAndName target = splitKey(m_path, key);
    const auto node = regtree::findKey(registryFile(), m_root, target.keyPath);
    const std::optional<RegValue> found = node ? lookUp(*node, target.name) : std::nullopt;
    return found ? toNative(*found) : fallback;
}

bool RegistrySettings::contains(const QString &key) const
{
    if (!m_valid)
        return false;
    const KeyAndName target = splitKey(m_path, key);
    const auto node = regtree::findKey(registryFile(), m_root, target.keyPath);
    return node && lookUp(*node, target.name).has_value();
}

// Writes the value, creating missing subkeys on the way. Without a valid root it logs a warning,
// sets the last error and writes nothing.
bool RegistrySettings::setValue(const QString &key, const QVariant &value)
{
    if (!m_valid) {
        qWarning().noquote() << "platform: registry settings without a registry root; value" << key << "not written";
        setLastError(ErrorInvalidParameter);
        return false;
    }
    const KeyAndName target = splitKey(m_path, key);
    // Empty here means that the key asks for the unnamed value, under either alias or with an
    // empty name.
    const QString name =
        target.name.compare(kDefaultName, Qt::CaseInsensitive) == 0 || target.name == QLatin1String(".")
            ? QString()
            : target.name;
    const RegValue regValue = fromNative(value);
    return update([&](QJsonObject &file) {
        return regtree::editKey(file, m_root, target.keyPath, true, [&](QJsonObject &node) {
            // A real value named "Default" keeps that name.
            const bool named = !name.isEmpty() || regtree::findValue(node, target.name).has_value();
            regtree::putValue(node, named ? target.name : QStringLiteral(""), regValue);
            return true;
        });
    });
}

// Names are relative to the base path and can be passed back to value() as they are.
QStringList RegistrySettings::allKeys() const
{
    QStringList keys;
    if (!m_valid)
        return keys;
    const auto node = regtree::findKey(registryFile(), m_root, m_path);
    if (node)
        collect(*node, QString(), &keys);
    return keys;
}

// Lists direct subkeys only, including those that hold no values.
QStringList RegistrySettings::childGroups() const
{
    if (!m_valid)
        return {};
    const auto node = regtree::findKey(registryFile(), m_root, m_path);
    return node ? regtree::subkeyNames(*node) : QStringList();
}

}  // namespace vplat
