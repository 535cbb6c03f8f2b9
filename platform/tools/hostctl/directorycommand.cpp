/*
 * Turns the directory and credentials subcommands into calls on the host state under the context's
 * root. runDirectory picks a branch by noun, verb and exact argument count; the branches that
 * change something leave their outcome in one flag, which becomes the exit code at the end, while
 * show and keyvault get print JSON and return at once. The two keyvault forms also consume
 * standard input, one line per secret, through readStdinLine. runCredentials shares nothing with
 * that path except the context and prints a plain listing.
 */
#include "hostctlcontext.h"

#include "vplat/credentialstore.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

namespace {

const char *const kDirectoryUsage = "directory domain add FLAT DNS\n"
                                    "directory account add FLAT USER PASSWORD\n"
                                    "directory ou add DN\n"
                                    "directory keyvault add NAME APP-ID DOMAIN-USER (app key and domain password "
                                    "on standard input, one a line)\n"
                                    "directory keyvault get NAME APP-ID (app key on standard input)\n"
                                    "directory aad join|leave\n"
                                    "directory show";

// Strips one trailing line feed and then one carriage return, so input with Windows line ends
// gives the same text: "abc\r\n" becomes "abc". Other white space stays part of the value. At the
// end of the input readLine gives an empty array, so a missing line comes back as an empty string
// and not as an error.
QString readStdinLine(QFile &in)
{
    QByteArray line = in.readLine();
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

}  // namespace

// Secrets of the simulated directory never come as arguments where the caller has them
// in hand (the key-vault stand-in): they are read from standard input.
int runDirectory(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QLatin1String(kDirectoryUsage);
    vplat::sim::SimHost::Directory directory{context.root};
    // value() gives an empty string for an index past the end, so a bare "directory" matches no
    // branch and ends in the usage error.
    const QString noun = arguments.value(0);
    const QString verb = arguments.value(1);
    bool ok = false;
    if (noun == QLatin1String("show") && arguments.size() == 1) {
        context.out << QJsonDocument(directory.shown()).toJson(QJsonDocument::Indented);
        return 0;
    }
    if (noun == QLatin1String("domain") && verb == QLatin1String("add") && arguments.size() == 4) {
        ok = directory.addDomain(arguments.at(2), arguments.at(3));
    } else if (noun == QLatin1String("account") && verb == QLatin1String("add") && arguments.size() == 5) {
        ok = directory.addAccount(arguments.at(2), arguments.at(3), arguments.at(4));
    } else if (noun == QLatin1String("ou") && verb == QLatin1String("add") && arguments.size() == 3) {
        ok = directory.addOu(arguments.at(2));
    } else if (noun == QLatin1String("aad") && arguments.size() == 2
               && (verb == QLatin1String("join") || verb == QLatin1String("leave"))) {
        ok = directory.setAzureADJoined(verb == QLatin1String("join"));
    } else if (noun == QLatin1String("keyvault") && verb == QLatin1String("add") && arguments.size() == 5) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return context.usageError(usage);
        // The order of these two reads is the input format: app key first, password second. Both
        // go through the same QFile, because its buffer may already hold the second line after the
        // first read.
        const QString appKey = readStdinLine(in);
        const QString password = readStdinLine(in);
        ok = directory.addKeyVault(arguments.at(2), arguments.at(3), appKey, arguments.at(4), password);
    } else if (noun == QLatin1String("keyvault") && verb == QLatin1String("get") && arguments.size() == 4) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return context.usageError(usage);
        const QString appKey = readStdinLine(in);
        // The exit code is 0 whatever the result object holds, so a caller has to read the JSON to
        // learn the outcome.
        context.out << QJsonDocument(directory.keyVaultResult(arguments.at(2), arguments.at(3), appKey))
                           .toJson(QJsonDocument::Compact)
                    << "\n";
        return 0;
    } else {
        return context.usageError(usage);
    }
    if (!ok) {
        context.err << "velmora-hostctl: directory " << arguments.join(QLatin1Char(' ')).left(80)
                    << ": refused (unknown domain, one that exists already, or the host cannot be written)\n";
        return 1;
    }
    return 0;
}

// The entries of the credential store, one a line: type, target and user name. The
// secrets stay in the store.
int runCredentials(HostCtlContext &context, const QStringList &arguments)
{
    // Comparing the whole list accepts exactly one argument, "list"; none at all or an extra one
    // is a usage error.
    if (arguments != QStringList{QStringLiteral("list")})
        return context.usageError(QStringLiteral("credentials list"));
    QList<vplat::Credential> entries;
    if (!vplat::CredentialStore(context.root).list(&entries)) {
        context.err << "velmora-hostctl: credentials list: the store of " << context.root << " cannot be read\n";
        return 1;
    }
    // as_const keeps the loop from detaching the implicitly shared list.
    for (const vplat::Credential &entry : std::as_const(entries))
        context.out << entry.type << "\t" << entry.targetName << "\t" << entry.userName << "\n";
    return 0;
}
