/*
 * Sets, reads, lists and deletes keys and values in the registry of the host under the context's
 * root. runRegistry checks the path's root once for the three actions and then branches on the
 * action and the argument count. parseValue turns the typed option of set into a RegValue, and
 * typeName and dataText turn one back into text for get. Without a name, get goes to listKey,
 * which prints the subkeys and then the values.
 */
#include "hostctlcontext.h"

#include "vplat/registry.h"
#include "vplat/registrysettings.h"
#include "vplat/sim/simhost.h"

#include <QStringList>

namespace {

// A type without a name here is printed as its number, so an unusual value can still be listed.
QString typeName(quint32 type)
{
    switch (type) {
    case vplat::RegSz:
        return QStringLiteral("REG_SZ");
    case vplat::RegExpandSz:
        return QStringLiteral("REG_EXPAND_SZ");
    case vplat::RegBinary:
        return QStringLiteral("REG_BINARY");
    case vplat::RegDword:
        return QStringLiteral("REG_DWORD");
    case vplat::RegMultiSz:
        return QStringLiteral("REG_MULTI_SZ");
    case vplat::RegQword:
        return QStringLiteral("REG_QWORD");
    default:
        return QString::number(type);
    }
}

// Binary data is printed as hex digits, since its bytes need not be text. The strings of a
// multi-string value are separated by line feeds, so such a value can take up several lines of the
// output.
QString dataText(const vplat::RegValue &value)
{
    switch (value.type) {
    case vplat::RegBinary:
        return QString::fromLatin1(value.data.toByteArray().toHex());
    case vplat::RegMultiSz:
        return value.data.toStringList().join(QLatin1Char('\n'));
    default:
        return value.data.toString();
    }
}

// The value of a "registry set" form: --sz TEXT, --expand-sz TEXT, --dword N, --qword N,
// --binary HEX, --multi-sz TEXT...
bool parseValue(const QStringList &arguments, vplat::RegValue *value)
{
    if (arguments.isEmpty())
        return false;
    const QString kind = arguments.first();
    const QStringList rest = arguments.mid(1);
    if (kind == QLatin1String("--multi-sz")) {
        *value = {vplat::RegMultiSz, rest};
        return true;
    }
    // --multi-sz has returned above because it takes any number of texts, including none. The
    // remaining forms need exactly one.
    if (rest.size() != 1)
        return false;
    const QString text = rest.first();
    bool ok = true;
    if (kind == QLatin1String("--sz")) {
        *value = {vplat::RegSz, text};
    } else if (kind == QLatin1String("--expand-sz")) {
        *value = {vplat::RegExpandSz, text};
    } else if (kind == QLatin1String("--dword")) {
        *value = {vplat::RegDword, quint32(text.toUInt(&ok, 0))};
    } else if (kind == QLatin1String("--qword")) {
        *value = {vplat::RegQword, quint64(text.toULongLong(&ok, 0))};
    } else if (kind == QLatin1String("--binary")) {
        *value = {vplat::RegBinary, QByteArray::fromHex(text.toLatin1())};
    } else {
        return false;
    }
    // Only the numeric forms can clear ok. Their base 0 follows the prefix, so "0x10" gives 16,
    // and a number too large for the type fails: 4294967296 is refused for --dword but accepted
    // for --qword.
    return ok;
}

int listKey(HostCtlContext &context, const QString &path)
{
    vplat::RegRoot hive{};
    QString subKey;
    vplat::Registry registry(context.root);
    vplat::RegKey key;
    // The path is parsed first because openKey needs the hive and subkey it yields. A path that
    // cannot be parsed and a key that cannot be opened give the same message.
    if (!vplat::Registry::parsePath(path, &hive, &subKey) || registry.openKey(hive, subKey, vplat::KeyRead, &key) != 0) {
        context.err << "velmora-hostctl: registry: no key " << path << "\n";
        return 1;
    }
    // Subkeys first, each ending in a backslash; then the values as NAME TYPE DATA.
    QString name;
    // enumKey is called with rising indices until it returns something other than 0, which ends
    // the list.
    for (quint32 i = 0; registry.enumKey(key, i, &name) == 0; ++i)
        context.out << name << "\\\n";
    registry.closeKey(key);
    const vplat::RegistrySettings settings(path, context.root);
    const QStringList keys = settings.allKeys();
    for (const QString &valueName : keys) {
        // Names with a slash are passed over and do not appear in the listing.
        if (valueName.contains(QLatin1Char('/')))
            continue;
        const vplat::sim::SimHost::Registry editor{context.root};
        std::optional<vplat::RegValue> value = editor.value(path, valueName);
        // The default value of a registry key has an empty name. It is looked up that way only if
        // no value is really called "Default", so a real one takes precedence; the line is printed
        // with the name "Default" in both cases.
        if (!value && valueName == QLatin1String("Default"))
            value = editor.value(path, QString());
        if (value)
            context.out << valueName << " " << typeName(value->type) << " " << dataText(*value) << "\n";
    }
    return 0;
}

}  // namespace

int runRegistry(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral(
        "registry set PATH --key | registry set PATH NAME --sz|--expand-sz|--dword|--qword|--binary VALUE | "
        "registry set PATH NAME --multi-sz TEXT... | registry get PATH [NAME] | registry delete PATH [NAME]");
    if (arguments.size() < 2)
        return context.usageError(usage);
    const QString action = arguments.at(0);
    const QString path = arguments.at(1);
    vplat::RegRoot hive{};
    // Only the root matters here, so no subkey is asked for. Checking it up front turns a mistyped
    // root into a usage error (2) for each action, before the registry is touched.
    if (!vplat::Registry::parsePath(path, &hive, nullptr))
        return context.usageError(QStringLiteral("registry: %1 names no registry root").arg(path));
    vplat::sim::SimHost::Registry registry{context.root};

    if (action == QLatin1String("set")) {
        // Tested before the value form, which needs at least four arguments: the name, the type
        // option and its data begin at position 2.
        if (arguments.size() == 3 && arguments.at(2) == QLatin1String("--key"))
            return registry.createKey(path) ? 0 : 1;
        vplat::RegValue value;
        if (arguments.size() < 4 || !parseValue(arguments.mid(3), &value))
            return context.usageError(usage);
        return registry.setValue(path, arguments.at(2), value) ? 0 : 1;
    }
    if (action == QLatin1String("get")) {
        if (arguments.size() == 2)
            return listKey(context, path);
        if (arguments.size() != 3)
            return context.usageError(usage);
        // The optional keeps a missing value apart from an empty one: the first is an error with
        // exit code 1, the second prints its type and no data.
        const std::optional<vplat::RegValue> value = registry.value(path, arguments.at(2));
        if (!value) {
            context.err << "velmora-hostctl: registry: no value " << arguments.at(2) << " in " << path << "\n";
            return 1;
        }
        context.out << typeName(value->type) << " " << dataText(*value) << "\n";
        return 0;
    }
    if (action == QLatin1String("delete")) {
        // Without a name the key goes together with everything below it; with one, only that value
        // is deleted. Any other count falls through to the usage error at the end, as an unknown
        // action does.
        if (arguments.size() == 2)
            return registry.deleteTree(path) ? 0 : 1;
        if (arguments.size() == 3)
            return registry.deleteValue(path, arguments.at(2)) ? 0 : 1;
    }
    return context.usageError(usage);
}
