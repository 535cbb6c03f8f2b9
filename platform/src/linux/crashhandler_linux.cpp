/*
 * Writes a minidump when a fault signal hits the process, calls a callback and then lets the
 * signal end the process. The constructor does the work that allocates: it encodes the paths,
 * fills in what is known beforehand and installs the signal actions. onFaultSignal finds that
 * state through g_current, and writeDump patches the crash facts into the prepared buffer and
 * writes it out, followed by the stack. Keep allocation, locks and Qt string building out of that
 * path, since the fault may have struck while the heap or a lock was in use.
 */
#include "vplat/crashhandler.h"

#include <QFile>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

namespace vplat {

namespace {

// The records of the minidump format, laid out as the format defines them (4-byte
// packing, little-endian). Only the fields we fill are named.
#pragma pack(push, 4)
struct MdLocation {
    quint32 dataSize;
    // Counted from the start of the file, so the Off constants below can be stored here unchanged.
    quint32 rva;
};

struct MdHeader {
    quint32 signature;
    quint32 version;
    quint32 numberOfStreams;
    quint32 streamDirectoryRva;
    quint32 checkSum;
    quint32 timeDateStamp;
    quint64 flags;
};

struct MdDirectory {
    quint32 streamType;
    MdLocation location;
};

struct MdSystemInfo {
    quint16 processorArchitecture;
    quint16 processorLevel;
    quint16 processorRevision;
    quint8 numberOfProcessors;
    quint8 productType;
    quint32 majorVersion;
    quint32 minorVersion;
    quint32 buildNumber;
    quint32 platformId;
    quint32 csdVersionRva;
    quint16 suiteMask;
    quint16 reserved2;
    quint64 processorFeatures[3];
};

struct MdException {
    quint32 exceptionCode;
    quint32 exceptionFlags;
    quint64 exceptionRecord;
    quint64 exceptionAddress;
    quint32 numberParameters;
    quint32 unusedAlignment;
    quint64 exceptionInformation[15];
};

struct MdExceptionStream {
    quint32 threadId;
    quint32 alignment;
    MdException exception;
    MdLocation threadContext;
};

struct MdMemoryDescriptor {
    quint64 startOfMemoryRange;
    MdLocation memory;
};

struct MdThread {
    quint32 threadId;
    quint32 suspendCount;
    quint32 priorityClass;
    quint32 priority;
    quint64 teb;
    MdMemoryDescriptor stack;
    MdLocation threadContext;
};

// The packing matters here: threads follows the 4-byte count directly, giving 4 + 48 = 52 bytes,
// where natural alignment would insert four more.
struct MdThreadList {
    quint32 numberOfThreads;
    // One entry, because only the crashing thread is recorded.
    MdThread threads[1];
};

struct MdMiscInfo {
    quint32 sizeOfInfo;
    quint32 flags1;
    quint32 processId;
    quint32 processCreateTime;
    quint32 processUserTime;
    quint32 processKernelTime;
};

// The x86-64 register context of the format.
struct MdContextAmd64 {
    quint64 pHome[6];
    quint32 contextFlags;
    quint32 mxCsr;
    quint16 segCs, segDs, segEs, segFs, segGs, segSs;
    quint32 eFlags;
    quint64 dr0, dr1, dr2, dr3, dr6, dr7;
    quint64 rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    quint64 r8, r9, r10, r11, r12, r13, r14, r15;
    quint64 rip;
    quint8 fltSave[512];
    quint8 vectorRegister[26 * 16];
    quint64 vectorControl;
    quint64 debugControl;
    quint64 lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};
#pragma pack(pop)

// The dump consists of raw copies of these structs, so a field of the wrong size would shift
// whatever follows it; these checks stop such a build.
static_assert(sizeof(MdHeader) == 32, "minidump header layout");
static_assert(sizeof(MdDirectory) == 12, "minidump directory layout");
static_assert(sizeof(MdSystemInfo) == 56, "minidump system info layout");
static_assert(sizeof(MdExceptionStream) == 168, "minidump exception stream layout");
static_assert(sizeof(MdThread) == 48, "minidump thread layout");
static_assert(sizeof(MdThreadList) == 52, "minidump thread list layout");
static_assert(sizeof(MdMiscInfo) == 24, "minidump misc info layout");
static_assert(sizeof(MdContextAmd64) == 1232, "minidump amd64 context layout");

constexpr quint32 ContextAmd64 = 0x00100000u;
constexpr quint32 ContextControl = ContextAmd64 | 0x1u;
constexpr quint32 ContextInteger = ContextAmd64 | 0x2u;
constexpr quint32 ContextSegments = ContextAmd64 | 0x4u;
constexpr quint32 ContextFloatingPoint = ContextAmd64 | 0x8u;
constexpr quint32 MiscProcessId = 0x1u;

constexpr int StreamCount = 4;
constexpr int CsdMaxChars = 128;

// Fixed file layout; only the stack memory at the end varies in length.
constexpr quint32 OffHeader = 0;
// Each offset is the previous one plus the size of the record there. The directory starts at 32,
// the system facts at 32 + 4 * 12 = 80, the description at 136 and the exception at 404. A record
// added in between moves the later ones along by itself.
constexpr quint32 OffDirectory = OffHeader + sizeof(MdHeader);
constexpr quint32 OffSystemInfo = OffDirectory + StreamCount * sizeof(MdDirectory);
constexpr quint32 OffCsd = OffSystemInfo + sizeof(MdSystemInfo);
// A 4-byte length, 128 UTF-16 units, a 2-byte terminator and 6 spare bytes: 268 in all.
constexpr quint32 CsdAreaSize = 4 + CsdMaxChars * 2 + 2 + 6;
constexpr quint32 OffException = OffCsd + CsdAreaSize;
constexpr quint32 OffContext = OffException + sizeof(MdExceptionStream);
#if defined(__x86_64__)
constexpr quint32 ContextSize = sizeof(MdContextAmd64);
#else
// No context record takes up room here, and writeDump then stores an empty location for it.
constexpr quint32 ContextSize = 0;
#endif
constexpr quint32 OffMisc = OffContext + ContextSize;
constexpr quint32 OffThreadList = OffMisc + sizeof(MdMiscInfo);
// Rounded up to a multiple of 8. On x86-64 the thread list ends at 1828 + 52 = 1880, which already
// is one, so the stack begins at 1880.
constexpr quint32 OffStack = (OffThreadList + sizeof(MdThreadList) + 7u) & ~7u;
constexpr quint32 FixedSize = OffStack;
constexpr quint64 MaxStackBytes = 64 * 1024;

// Only these signals lead to a dump. SIGABRT is not among them, so a plain abort() does not pass
// through this handler.
const int FaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int FaultSignalCount = int(sizeof(FaultSignals) / sizeof(FaultSignals[0]));

}  // namespace

namespace {
// What the signal handler needs, completed at construction so that the handler only reads finished
// bytes and patches the fixed buffer.
struct HandlerState {
    QString folder;
    QString id;
    QByteArray folderBytes;     // zero-terminated copies for the signal path
    QByteArray idBytes;
    QByteArray pathBytes;
    // Runs inside the signal handler, so it may use only async-signal-safe functions. It is called
    // after a failed dump too, with false as its last argument.
    CrashHandler::MinidumpCallback callback = nullptr;
    void *context = nullptr;
    quint8 fixed[FixedSize];    // header, directory and system facts, filled at install
};

// Serialises installing and uninstalling. The signal handler never takes it, as it could deadlock
// there, and relies on the atomics below.
std::mutex g_installLock;
std::atomic<HandlerState *> g_current{nullptr};
// True while g_saved holds the actions found before the first handler was installed. Guarded by
// g_installLock, like g_saved.
bool g_savedValid = false;
struct sigaction g_saved[FaultSignalCount];
// Set by the first fault and not reset, as the process is about to end.
std::atomic<int> g_handling{0};

// Copies bytes instead of casting the pointer, because offsets such as OffException = 404 are not
// aligned for the 64-bit fields stored there. The caller keeps offset plus size within the buffer.
template <typename T>
void put(quint8 *buffer, quint32 offset, const T &value)
{
    std::memcpy(buffer + offset, &value, sizeof(T));
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; another error or a zero return gives false.
bool writeAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Runs at install time because uname parsing and QString allocate, which the signal handler must
// not do.
void prepareFixedPart(quint8 *buffer)
{
    // Fields that are not set later, the string's terminator and the padding rely on being zero.
    std::memset(buffer, 0, FixedSize);

    MdHeader header{};
    header.signature = minidump::Signature;
    header.version = minidump::Version;
    header.numberOfStreams = StreamCount;
    header.streamDirectoryRva = OffDirectory;
    put(buffer, OffHeader, header);

    // The sizes cover the fixed records only. The stack bytes are not part of a stream; they are
    // found through the thread's memory descriptor.
    const MdDirectory directory[StreamCount] = {
        {minidump::SystemInfoStream, {sizeof(MdSystemInfo), OffSystemInfo}},
        {minidump::ExceptionStream, {sizeof(MdExceptionStream), OffException}},
        {minidump::ThreadListStream, {sizeof(MdThreadList), OffThreadList}},
        {minidump::MiscInfoStream, {sizeof(MdMiscInfo), OffMisc}},
    };
    for (int i = 0; i < StreamCount; ++i)
        put(buffer, OffDirectory + quint32(i) * sizeof(MdDirectory), directory[i]);

    MdSystemInfo system{};
#if defined(__x86_64__)
    system.processorArchitecture = minidump::ArchitectureAmd64;
#else
    system.processorArchitecture = minidump::ArchitectureUnknown;
#endif
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The field has 8 bits: 300 processors are stored as 255, and a sysconf failure of -1 becomes
    // 1.
    system.numberOfProcessors = quint8(qBound(1L, processors, 255L));
    system.platformId = minidump::PlatformLinux;
    system.csdVersionRva = OffCsd;

    QString description = QStringLiteral("Linux");
    struct utsname names {};
    if (::uname(&names) == 0) {
        const QStringList parts = QString::fromLatin1(names.release).split(QLatin1Char('.'));
        // Takes the leading digits of one dotted part, so a release of "6.8.0-41-generic" gives 6,
        // 8 and 0. A part that is absent or does not start with a digit gives 0.
        const auto number = [&parts](int i) {
            if (i >= parts.size())
                return 0u;
            QString digits;
            for (const QChar c : parts.at(i)) {
                if (!c.isDigit())
                    break;
                digits += c;
            }
            return digits.toUInt();
        };
        system.majorVersion = number(0);
        system.minorVersion = number(1);
        system.buildNumber = number(2);
        description = QStringLiteral("%1 %2 %3 %4")
                          .arg(QString::fromLatin1(names.sysname), QString::fromLatin1(names.release),
                               QString::fromLatin1(names.version), QString::fromLatin1(names.machine));
    }
    put(buffer, OffSystemInfo, system);

    // Must precede the length and the copy below, or a long description would run past its area
    // into the exception record.
    description.truncate(CsdMaxChars);
    // Counted in bytes without the terminator: "Linux" gives 10.
    const quint32 length = quint32(description.size() * 2);
    put(buffer, OffCsd, length);
    for (int i = 0; i < description.size(); ++i)
        put(buffer, OffCsd + 4 + quint32(i) * 2, quint16(description.at(i).unicode()));
}

// The signal number alone selects the code; SIGSEGV takes the default branch.
quint32 exceptionCodeFor(int signal)
{
    switch (signal) {
    case SIGBUS:
        return minidump::ExceptionInPageError;
    case SIGILL:
        return minidump::ExceptionIllegalInstruction;
    case SIGFPE:
        return minidump::ExceptionIntegerDivideByZero;
    default:
        return minidump::ExceptionAccessViolation;
    }
}

// The crashing thread's stack from its stack pointer upwards, page by page, as far as it
// is readable: write() reports an unreadable page as EFAULT instead of faulting again.
quint64 writeStack(int fd, quint64 start)
{
    const quint64 page = 4096;
    quint64 written = 0;
    quint64 address = start;
    while (written < MaxStackBytes) {
        // Reaches at most to the next page boundary: a start 3600 bytes into a page gives a first
        // chunk of 496, then whole pages follow. An unreadable page thus costs none of the bytes
        // before it.
        quint64 chunk = page - (address % page);
        if (chunk > MaxStackBytes - written)
            chunk = MaxStackBytes - written;
        // The raw system call: the stack holds memory no checker of this process may read
        // as an object (redzones, dead frames), and the kernel copies it as plain bytes.
        const ssize_t n = ::syscall(SYS_write, fd, reinterpret_cast<const void *>(address), size_t(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += quint64(n);
        address += quint64(n);
        // A short write means that the rest could not be copied or stored, so the stack ends here.
        if (quint64(n) < chunk)
            break;
    }
    return written;
}

bool writeDump(HandlerState *p, int signal, siginfo_t *info, void *userContext)
{
    // Patched in place, which spares the small signal stack a copy of the whole fixed part.
    quint8 *buffer = p->fixed;
    const quint32 threadId = quint32(::syscall(SYS_gettid));

    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    put(buffer, OffHeader + offsetof(MdHeader, timeDateStamp), quint32(now.tv_sec));

    MdExceptionStream exception{};
    exception.threadId = threadId;
    exception.exception.exceptionCode = exceptionCodeFor(signal);
    // A first value, replaced by the instruction pointer below when a register context is
    // available.
    exception.exception.exceptionAddress = quint64(reinterpret_cast<quintptr>(info ? info->si_addr : nullptr));
    exception.threadContext = {ContextSize, ContextSize ? OffContext : 0};

    quint64 stackPointer = 0;
#if defined(__x86_64__)
    const auto *uc = static_cast<const ucontext_t *>(userContext);
    MdContextAmd64 context{};
    if (uc) {
        const greg_t *g = uc->uc_mcontext.gregs;
        // Only the register groups filled in here are announced; the floating point flag is added
        // once that area has been copied.
        context.contextFlags = ContextControl | ContextInteger | ContextSegments;
        context.rax = quint64(g[REG_RAX]);
        context.rcx = quint64(g[REG_RCX]);
        context.rdx = quint64(g[REG_RDX]);
        context.rbx = quint64(g[REG_RBX]);
        context.rsp = quint64(g[REG_RSP]);
        context.rbp = quint64(g[REG_RBP]);
        context.rsi = quint64(g[REG_RSI]);
        context.rdi = quint64(g[REG_RDI]);
        context.r8 = quint64(g[REG_R8]);
        context.r9 = quint64(g[REG_R9]);
        context.r10 = quint64(g[REG_R10]);
        context.r11 = quint64(g[REG_R11]);
        context.r12 = quint64(g[REG_R12]);
        context.r13 = quint64(g[REG_R13]);
        context.r14 = quint64(g[REG_R14]);
        context.r15 = quint64(g[REG_R15]);
        context.rip = quint64(g[REG_RIP]);
        context.eFlags = quint32(g[REG_EFL]);
        // Linux packs these selectors into one register slot, 16 bits each: CS lowest, then GS,
        // then FS. A low half of 0x0033 gives segCs 0x33.
        const quint64 segments = quint64(g[REG_CSGSFS]);
        context.segCs = quint16(segments & 0xFFFF);
        context.segGs = quint16((segments >> 16) & 0xFFFF);
        context.segFs = quint16((segments >> 32) & 0xFFFF);
        // The pointer may be null. Where it is set, it leads to the 512-byte FXSAVE image, which
        // fltSave holds in the same layout.
        if (uc->uc_mcontext.fpregs) {
            const auto *fp = reinterpret_cast<const quint8 *>(uc->uc_mcontext.fpregs);
            for (size_t i = 0; i < sizeof(context.fltSave); ++i)
                context.fltSave[i] = fp[i];
            context.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
            context.contextFlags |= ContextFloatingPoint;
        }
        stackPointer = context.rsp;
        // Windows reports the faulting instruction as the exception address and the data
        // address among the parameters.
        exception.exception.exceptionAddress = context.rip;
        if (signal == SIGSEGV || signal == SIGBUS) {
            exception.exception.numberParameters = 2;
            // Bit 1 of the x86 page fault error code marks a write: 6 gives 1 for a write, 4 gives
            // 0 for a read.
            exception.exception.exceptionInformation[0] = (quint64(g[REG_ERR]) & 0x2u) ? 1 : 0;
            exception.exception.exceptionInformation[1] =
                quint64(reinterpret_cast<quintptr>(info ? info->si_addr : nullptr));
        }
    }
    put(buffer, OffContext, context);
#else
    (void)userContext;
    stackPointer = quint64(reinterpret_cast<quintptr>(&threadId));
#endif
    put(buffer, OffException, exception);

    MdMiscInfo misc{};
    misc.sizeOfInfo = sizeof(MdMiscInfo);
    misc.flags1 = MiscProcessId;
    misc.processId = quint32(::getpid());
    put(buffer, OffMisc, misc);

    MdThreadList threads{};
    threads.numberOfThreads = 1;
    threads.threads[0].threadId = threadId;
    threads.threads[0].stack.startOfMemoryRange = stackPointer;
    // The stack length is not known yet, so 0 stands here until the copy is done; a dump cut short
    // before that describes no stack bytes.
    threads.threads[0].stack.memory = {0, OffStack};
    threads.threads[0].threadContext = {ContextSize, ContextSize ? OffContext : 0};
    put(buffer, OffThreadList, threads);

    // O_EXCL refuses a path that already exists, so an earlier file is never overwritten. The mode
    // gives access to the owner only, as a dump holds process memory.
    const int fd = ::open(p->pathBytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, buffer, FixedSize);
    if (ok && stackPointer != 0) {
        // A short or even empty stack does not fail the dump; its real length is what gets
        // recorded.
        const quint32 stackBytes = quint32(writeStack(fd, stackPointer));
        // Leads to the dataSize of the first thread's stack, on x86-64 at 1828 + 4 + 24 + 8 =
        // 1864. pwrite replaces just those four bytes in the file.
        const quint32 sizeOffset = OffThreadList + offsetof(MdThreadList, threads) + offsetof(MdThread, stack)
                                   + offsetof(MdMemoryDescriptor, memory) + offsetof(MdLocation, dataSize);
        ok = ::pwrite(fd, &stackBytes, sizeof(stackBytes), off_t(sizeOffset)) == ssize_t(sizeof(stackBytes));
    }
    ::close(fd);
    return ok;
}

// With no current state, as during an uninstall, no dump is made and the signal merely takes its
// default effect.
void onFaultSignal(int signal, siginfo_t *info, void *userContext)
{
    // One dump per crash: a second thread faulting meanwhile waits for the process to end.
    if (g_handling.exchange(1) != 0) {
        // pause returns after each signal handled by this thread, hence the loop.
        for (;;)
            ::pause();
    }
    HandlerState *p = g_current.load();
    if (p) {
        const bool written = writeDump(p, signal, info, userContext);
        if (p->callback)
            p->callback(p->folderBytes.constData(), p->idBytes.constData(), p->context, written);
    }
    // Die of the signal, so whoever waits for the process sees the crash.
    struct sigaction dfl {};
    // The default action has to be in place before raise. The signal is blocked while its own
    // handler runs, so the raised one stays pending and ends the process when this function
    // returns.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    ::raise(signal);
}

// Owns the signal stack mapped for one thread and releases it when the thread ends.
struct AlternateStack {
    void *memory = nullptr;
    size_t size = 0;
    ~AlternateStack()
    {
        if (!memory)
            return;
        // The kernel must forget the stack before the memory goes, or a later signal would be
        // delivered onto an unmapped area.
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        ::munmap(memory, size);
    }
};

}  // namespace

struct CrashHandler::Private : HandlerState {
};

CrashHandler::CrashHandler(const QString &dumpFolder, MinidumpCallback callback, void *context)
    : d(new Private)
{
    d->folder = dumpFolder;
    d->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    d->folderBytes = QFile::encodeName(dumpFolder);
    d->idBytes = d->id.toLatin1();
    // nextDumpPath builds on folder and id, so both must be set before this line.
    d->pathBytes = QFile::encodeName(nextDumpPath());
    d->callback = callback;
    d->context = context;
    prepareFixedPart(d->fixed);

    prepareCurrentThread();

    std::lock_guard<std::mutex> lock(g_installLock);
    // Stored before the signal actions change, so a fault caught by the new handler finds this
    // state complete.
    g_current.store(d);
    struct sigaction action {};
    action.sa_sigaction = onFaultSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < FaultSignalCount; ++i) {
        struct sigaction previous {};
        ::sigaction(FaultSignals[i], &action, &previous);
        // When a second handler is installed over a first, previous is already onFaultSignal.
        // Saving it would lose the original actions, so only the first installation saves.
        if (!g_savedValid)
            g_saved[i] = previous;
    }
    g_savedValid = true;
}

// Destroying a handler that a newer one has replaced leaves the signal actions alone. Destroying
// the current one brings back the original actions, not an older handler.
CrashHandler::~CrashHandler()
{
    {
        std::lock_guard<std::mutex> lock(g_installLock);
        HandlerState *expected = d;
        // g_current is cleared before the actions are restored, so a fault in between skips the
        // dump instead of using state that is about to be deleted.
        if (g_current.compare_exchange_strong(expected, nullptr)) {
            for (int i = 0; i < FaultSignalCount; ++i)
                ::sigaction(FaultSignals[i], &g_saved[i], nullptr);
            g_savedValid = false;
        }
    }
    delete d;
}

// True for the handler constructed last, until it is destroyed; an older one that was replaced
// does not become current again.
bool CrashHandler::isInstalled() const
{
    return g_current.load() == d;
}

QString CrashHandler::dumpFolder() const
{
    return d->folder;
}

// The id is chosen once in the constructor, so the path stays the same for the life of the object
// and matches the one encoded for the signal handler.
QString CrashHandler::nextDumpPath() const
{
    return d->folder + QLatin1Char('/') + d->id + QStringLiteral(".dmp");
}

// Alternate signal stacks belong to a single thread, and the constructor prepares only its own.
// Another thread must call this itself if a stack overflow there is to be dumped, since the
// handler cannot run on an exhausted stack.
void CrashHandler::prepareCurrentThread()
{
    static thread_local AlternateStack ownStack;
    if (ownStack.memory)
        return;
    const size_t wanted = 64 * 1024;
    stack_t current{};
    // A large enough stack set up by someone else is kept and, as ownStack stays empty, not
    // released here either.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= wanted)
        return;
    void *memory = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failure is silent: without an alternate stack the handler runs on the thread's ordinary one.
    if (memory == MAP_FAILED)
        return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = wanted;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, wanted);
        return;
    }
    // Recorded only after sigaltstack has accepted the memory, so the destructor releases just
    // what is in use, and a later call after a failure tries again.
    ownStack.memory = memory;
    ownStack.size = wanted;
}

}  // namespace vplat
