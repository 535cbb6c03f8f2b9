/*
 * Finds, edits and compares nodes in the JSON tree of the registry, without touching the disk.
 * Nodes are JSON values, not references: a lookup returns a copy, and an edit changes copies that
 * are put back level by level up to the root once it succeeds. Names match without case while the
 * stored spelling is kept. The comparison walks two versions of the tree together and lists what
 * changed, with lower-cased paths that can be compared directly.
 */
#include "core/registrytree.h"

#include <QJsonArray>
#include <algorithm>

namespace vplat::regtree {

namespace {

const QString kKeys = QStringLiteral("keys");
const QString kValues = QStringLiteral("values");

struct RootName {
    RegRoot root;
    const char *longName;
    const char *shortName;
};

// The long names must equal those of Registry::rootName(): findKey() and editKey() reach the file
// through that method, diff() through this table. The table's order is also the order in which
// diff() reports roots.
constexpr RootName kRoots[] = {
    {RegRoot::LocalMachine, "HKEY_LOCAL_MACHINE", "HKLM"},
    {RegRoot::Users, "HKEY_USERS", "HKU"},
    {RegRoot::ClassesRoot, "HKEY_CLASSES_ROOT", "HKCR"},
    {RegRoot::CurrentUser, "HKEY_CURRENT_USER", "HKCU"},
};

QStringList sortedWithoutCase(QStringList names)
{
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

// Goes down one path part per call and runs edit on the last node. Each level works on a copy of
// its child and stores it back only after the level below returned true, so a false anywhere
// leaves the caller's node as it was.
bool editPath(QJsonObject &node, const QStringList &path, int index, bool create,
              const std::function<bool(QJsonObject &)> &edit)
{
    if (index == path.size())
        return edit(node);
    QJsonObject keys = node.value(kKeys).toObject();
    QString stored = findName(keys, path.at(index)).value_or(QString());
    // An empty name serves as the mark for a missing key. That works because splitPath() produces
    // no empty parts.
    if (stored.isEmpty()) {
        if (!create)
            return false;
        stored = path.at(index);
    }
    QJsonObject child = keys.value(stored).toObject();
    if (!editPath(child, path, index + 1, create, edit))
        return false;
    // Putting the child into keys is not enough: keys is itself a copy and has to go back into
    // node.
    keys.insert(stored, child);
    node.insert(kKeys, keys);
    return true;
}

// Lower-cased name → stored name of the members of a node's "keys".
QMap<QString, QString> childrenByLowerName(const QJsonObject &node)
{
    // Lower-cased names let diffNode() pair up keys by name alone, so a key whose spelling changed
    // only in case does not count as removed and created.
    QMap<QString, QString> result;
    const QJsonObject keys = node.value(kKeys).toObject();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        result.insert(it.key().toLower(), it.key());
    return result;
}

// A node without "values" equals one with an empty object, since toObject() gives an empty object
// for both.
bool sameValues(const QJsonObject &a, const QJsonObject &b)
{
    return a.value(kValues).toObject() == b.value(kValues).toObject();
}

// Compares one key in both versions and recurses into its children; path must already be in lower
// case. Deleting software\x, which held a value, yields Removed for software\x, Values for
// software\x, then Subkeys for software.
void diffNode(const QJsonObject &before, const QJsonObject &after, const QString &path, QList<Change> *changes)
{
    if (!sameValues(before, after))
        changes->append({Change::Values, path});
    const QMap<QString, QString> was = childrenByLowerName(before);
    const QMap<QString, QString> is = childrenByLowerName(after);
    const QJsonObject beforeKeys = before.value(kKeys).toObject();
    const QJsonObject afterKeys = after.value(kKeys).toObject();
    bool namesChanged = false;
    for (auto it = was.constBegin(); it != was.constEnd(); ++it) {
        const QString childPath = path + QLatin1Char('\\') + it.key();
        if (!is.contains(it.key())) {
            namesChanged = true;
            changes->append({Change::Removed, childPath});
            // Comparing with an empty node reports the keys below the removed one too, each with
            // its own Removed entry.
            diffNode(beforeKeys.value(it.value()).toObject(), {}, childPath, changes);
        } else {
            diffNode(beforeKeys.value(it.value()).toObject(), afterKeys.value(is.value(it.key())).toObject(),
                     childPath, changes);
        }
    }
    for (auto it = is.constBegin(); it != is.constEnd(); ++it) {
        if (was.contains(it.key()))
            continue;
        namesChanged = true;
        // A created key has no kind of its own: it shows as Subkeys of its parent, plus Values if
        // it already holds some.
        diffNode({}, afterKeys.value(it.value()).toObject(), path + QLatin1Char('\\') + it.key(), changes);
    }
    // Added once per parent, however many children came or went.
    if (namesChanged)
        changes->append({Change::Subkeys, path});
}

}  // namespace

// Both "HKLM\Software" and "/HKLM//Software/" give HKLM, Software. Dropping empty parts means a
// key name can be neither empty nor contain a slash of either kind.
QStringList splitPath(const QString &path)
{
    QString normal = path;
    normal.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return normal.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// Accepts the long and the short form without case, so "hklm" works. *root is left alone when
// nothing matches.
bool parseRootName(const QString &name, RegRoot *root)
{
    for (const RootName &entry : kRoots) {
        if (name.compare(QLatin1String(entry.longName), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String(entry.shortName), Qt::CaseInsensitive) == 0) {
            *root = entry.root;
            return true;
        }
    }
    return false;
}

// An exact match wins; otherwise the first member that differs just in case is taken.
std::optional<QString> findName(const QJsonObject &members, const QString &name)
{
    // A null name finds the unnamed member and comes back as an empty, non-null string.
    if (members.contains(name))
        return name.isNull() ? QStringLiteral("") : name;
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return std::nullopt;
}

// An empty path returns the root's node, which is empty if the file has no such root, so a root is
// always found. storedPath receives the spelling used in the file, and is written only when the
// whole path exists.
std::optional<QJsonObject> findKey(const QJsonObject &file, RegRoot root, const QStringList &path,
                                   QStringList *storedPath)
{
    QJsonObject node = file.value(Registry::rootName(root)).toObject();
    QStringList stored;
    for (const QString &part : path) {
        const QJsonObject keys = node.value(kKeys).toObject();
        const std::optional<QString> name = findName(keys, part);
        if (!name)
            return std::nullopt;
        stored << *name;
        node = keys.value(*name).toObject();
    }
    if (storedPath)
        *storedPath = stored;
    return node;
}

// Works on a copy of the root's node and puts it into file at the end, so a failed edit leaves
// file untouched, and a root missing from the file is added on success.
bool editKey(QJsonObject &file, RegRoot root, const QStringList &path, bool create,
             const std::function<bool(QJsonObject &)> &edit)
{
    const QString rootName = Registry::rootName(root);
    QJsonObject node = file.value(rootName).toObject();
    if (!editPath(node, path, 0, create, edit))
        return false;
    file.insert(rootName, node);
    return true;
}

QStringList subkeyNames(const QJsonObject &node)
{
    return sortedWithoutCase(node.value(kKeys).toObject().keys());
}

QStringList valueNames(const QJsonObject &node)
{
    return sortedWithoutCase(node.value(kValues).toObject().keys());
}

// nullopt means there is no such value; a value with missing or odd data is still found, with
// whatever valueFromJson() makes of it.
std::optional<RegValue> findValue(const QJsonObject &node, const QString &name)
{
    const QJsonObject values = node.value(kValues).toObject();
    const std::optional<QString> stored = findName(values, name);
    if (!stored)
        return std::nullopt;
    return valueFromJson(values.value(*stored).toObject());
}

// Overwriting keeps the first spelling: writing "size" over a stored "Size" changes the data of
// "Size" and adds no second member.
void putValue(QJsonObject &node, const QString &name, const RegValue &value)
{
    QJsonObject values = node.value(kValues).toObject();
    values.insert(findName(values, name).value_or(name), valueToJson(value));
    node.insert(kValues, values);
}

bool removeValue(QJsonObject &node, const QString &name)
{
    QJsonObject values = node.value(kValues).toObject();
    const std::optional<QString> stored = findName(values, name);
    if (!stored)
        return false;
    values.remove(*stored);
    node.insert(kValues, values);
    return true;
}

// The member holds the node with everything nested in it, so its subkeys go too. Callers that must
// spare them check beforehand, as Registry::deleteKey() does.
bool removeSubkey(QJsonObject &node, const QString &name)
{
    QJsonObject keys = node.value(kKeys).toObject();
    const std::optional<QString> stored = findName(keys, name);
    if (!stored)
        return false;
    keys.remove(*stored);
    node.insert(kKeys, keys);
    return true;
}

// Lenient reader: a missing type counts as a string, and integers may be JSON numbers or decimal
// text. Text that is no number gives 0.
RegValue valueFromJson(const QJsonObject &json)
{
    RegValue value;
    value.type = quint32(json.value(QLatin1String("type")).toInteger(RegSz));
    const QJsonValue data = json.value(QLatin1String("data"));
    switch (value.type) {
    case RegDword:
        value.data = data.isString() ? data.toString().toUInt() : quint32(data.toInteger());
        break;
    case RegQword:
        value.data = data.isString() ? data.toString().toULongLong() : quint64(data.toInteger());
        break;
    case RegBinary:
        value.data = QByteArray::fromHex(data.toString().toLatin1());
        break;
    case RegMultiSz: {
        QStringList list;
        const QJsonArray array = data.toArray();
        for (const QJsonValue &item : array)
            list << item.toString();
        value.data = list;
        break;
    }
    default:
        value.data = data.toString();
        break;
    }
    return value;
}

// Writes the form that valueFromJson() reads back, with byte arrays as hex text.
QJsonObject valueToJson(const RegValue &value)
{
    QJsonValue data;
    switch (value.type) {
    case RegDword:
        // Widened to 64 bits because a DWORD goes up to 4294967295, beyond a signed 32-bit
        // integer.
        data = qint64(value.data.toUInt());
        break;
    case RegQword:
        // Written as text because a QWORD can reach 18446744073709551615, which neither a signed
        // 64-bit integer nor a double holds exactly.
        data = QString::number(value.data.toULongLong());
        break;
    case RegBinary:
        data = QString::fromLatin1(value.data.toByteArray().toHex());
        break;
    case RegMultiSz:
        data = QJsonArray::fromStringList(value.data.toStringList());
        break;
    default:
        data = value.data.toString();
        break;
    }
    return QJsonObject{{QStringLiteral("type"), qint64(value.type)}, {QStringLiteral("data"), data}};
}

// Roots equal in both versions are skipped without walking them; a root missing on one side is
// compared as an empty one. The list is empty when nothing in the four roots changed.
QList<Change> diff(const QJsonObject &before, const QJsonObject &after)
{
    QList<Change> changes;
    for (const RootName &entry : kRoots) {
        const QString name = QLatin1String(entry.longName);
        const QJsonObject b = before.value(name).toObject();
        const QJsonObject a = after.value(name).toObject();
        if (a != b)
            diffNode(b, a, name.toLower(), &changes);
    }
    return changes;
}

}  // namespace vplat::regtree
