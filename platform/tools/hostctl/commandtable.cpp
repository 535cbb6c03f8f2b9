/*
 * Holds the table that ties each hostctl subcommand name to its usage text and to the function
 * that runs it. The handlers are only declared here and are reached through function pointers, so
 * the table needs no header from any facility. Callers get the whole table through
 * HostCtlCommand::all() and can both find a command and print the help from the same entries.
 */
#include "hostctlcommand.h"

// Each facility's subcommands live in a source file of their own; a new facility adds its
// handler's declaration and one entry below.
int runInit(HostCtlContext &context, const QStringList &arguments);
// The handlers share one signature because the table stores them all as the same pointer type.
// They take the shared context and the arguments, and return the exit code. A definition whose
// parameters differ from its declaration here still compiles in its own file and fails only when
// the program is linked.
int runJournal(HostCtlContext &context, const QStringList &arguments);
int runFaults(HostCtlContext &context, const QStringList &arguments);
int runApply(HostCtlContext &context, const QStringList &arguments);
int runServices(HostCtlContext &context, const QStringList &arguments);
int runCerts(HostCtlContext &context, const QStringList &arguments);
int runRegistry(HostCtlContext &context, const QStringList &arguments);
int runWmi(HostCtlContext &context, const QStringList &arguments);
int runPdh(HostCtlContext &context, const QStringList &arguments);
int runMachine(HostCtlContext &context, const QStringList &arguments);
int runNetwork(HostCtlContext &context, const QStringList &arguments);
int runTrust(HostCtlContext &context, const QStringList &arguments);
int runDirectory(HostCtlContext &context, const QStringList &arguments);
int runCredentials(HostCtlContext &context, const QStringList &arguments);
int runEventLog(HostCtlContext &context, const QStringList &arguments);
int runSessions(HostCtlContext &context, const QStringList &arguments);
int runPower(HostCtlContext &context, const QStringList &arguments);

// Hands out a reference to a single list, so callers neither copy it nor own it, and it stays
// valid until the program's static objects are destroyed.
const QList<HostCtlCommand> &HostCtlCommand::all()
{
    // Built on the first call, which keeps it independent of the order in which static objects of
    // other source files are set up. Each entry gives the name, the usage and the handler, in that
    // order. A usage text holds one form per line, so journal has two lines, split by the newline.
    // Nothing ties these texts to what a handler accepts: runCerts and runApply carry usage
    // strings of their own, so a changed argument has to be edited in both places.
    static const QList<HostCtlCommand> commands{
        {QStringLiteral("init"),
         QStringLiteral("init [--mode linux|simulated] [--install DIR] [--with-stubs]"), &runInit},
        {QStringLiteral("journal"), QStringLiteral("journal KIND\njournal tail KIND"), &runJournal},
        {QStringLiteral("faults"),
         QStringLiteral("faults add FACILITY OPERATION CODE [COUNT] [--match NAME=VALUE]...\n"
                        "faults list\nfaults clear"),
         &runFaults},
        {QStringLiteral("apply"), QStringLiteral("apply SCENARIO.json"), &runApply},
        {QStringLiteral("services"),
         QStringLiteral("services list\nservices status NAME\nservices control NAME CODE"), &runServices},
        {QStringLiteral("certs"), QStringLiteral("certs add-root FILE\ncerts list-roots"), &runCerts},
        {QStringLiteral("registry"),
         QStringLiteral("registry set PATH --key\n"
                        "registry set PATH NAME --sz|--expand-sz|--dword|--qword|--binary VALUE\n"
                        "registry set PATH NAME --multi-sz TEXT...\n"
                        "registry get PATH [NAME]\nregistry delete PATH [NAME]"),
         &runRegistry},
        {QStringLiteral("wmi"), QStringLiteral("wmi set NAMESPACE CLASS JSON-ARRAY|@FILE"), &runWmi},
        {QStringLiteral("pdh"), QStringLiteral("pdh set PATH JSON-OBJECT|@FILE"), &runPdh},
        {QStringLiteral("machine"),
         QStringLiteral("machine name HOSTNAME [DNS-SUFFIX]\nmachine cpu PACKAGE PERCENT\n"
                        "machine memory TOTAL-BYTES FREE-KIB\nmachine reboot"),
         &runMachine},
        {QStringLiteral("network"), QStringLiteral("network dns NAME [ADDRESS...]\nnetwork address IFNAME [IP/PREFIX...]"), &runNetwork},
        {QStringLiteral("trust"), QStringLiteral("trust sign FILE [--signer NAME] [--untrusted]"), &runTrust},
        {QStringLiteral("directory"),
         QStringLiteral("directory domain add FLAT DNS\ndirectory account add FLAT USER PASSWORD\n"
                        "directory ou add DN\ndirectory keyvault add NAME APP-ID DOMAIN-USER\n"
                        "directory keyvault get NAME APP-ID\ndirectory show"),
         &runDirectory},
        {QStringLiteral("credentials"), QStringLiteral("credentials list"), &runCredentials},
        {QStringLiteral("eventlog"),
         QStringLiteral("eventlog logon DOMAIN USER [--sid S] [--at T] [--phases MS,MS,MS,MS] [--gaps MS,MS,MS,MS]\n"
                        "eventlog add CHANNEL JSON|@FILE\neventlog clear"),
         &runEventLog},
        {QStringLiteral("sessions"),
         QStringLiteral("sessions logon DOMAIN USER [--id N] [--upn U] [--program P] [--client IP] [--drives] [--ago S]\n"
                        "sessions disconnect ID [--ago S]\nsessions reconnect ID\nsessions logoff ID\n"
                        "sessions reset ID\nsessions purge ID\nsessions idle ID S\nsessions perf ID JSON-OBJECT\n"
                        "sessions list"),
         &runSessions},
        {QStringLiteral("power"), QStringLiteral("power suspend\npower resume\npower status"), &runPower},
    };
    return commands;
}
