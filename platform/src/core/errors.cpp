/*
 * Keeps the last error of each thread, turns Win32 codes and HRESULTs into the message texts
 * Windows gives for them, and names the calling thread by its kernel id. setLastError and
 * lastError share one thread-local slot, so a code must be read on the thread that set it and
 * before another call replaces it. systemMessageText does not use that slot: it takes its code as
 * an argument and looks it up in a table built once, at the first request.
 */
#include "vplat/errors.h"

#include <QHash>

#include <sys/syscall.h>
#include <unistd.h>

namespace vplat {

namespace {

// Starts as success in every new thread. Nothing here resets it when a call succeeds, so its value
// means something only right after a call that reported failure.
thread_local Win32Error t_lastError = ErrorSuccess;

// One map serves both kinds of code, with the unsigned 32-bit value as the key, so a caller need
// not say which kind it holds.
struct MessageTable {
    QHash<quint32, QString> texts;

    MessageTable()
    {
        // Each text ends in a carriage return and line feed, as Windows' own system messages do; a
        // caller that puts one inside a line has to trim it. Inserting a code twice would keep the
        // later text, so an added code must not share its number with another entry. The texts are
        // read as Latin-1, so they must stay within that character set.
        const auto add = [this](quint32 code, const char *text) {
            texts.insert(code, QString::fromLatin1(text) + QStringLiteral("\r\n"));
        };
        add(ErrorSuccess, "The operation completed successfully.");
        add(ErrorFileNotFound, "The system cannot find the file specified.");
        add(ErrorPathNotFound, "The system cannot find the path specified.");
        add(ErrorAccessDenied, "Access is denied.");
        add(ErrorInvalidHandle, "The handle is invalid.");
        add(ErrorNotEnoughMemory, "Not enough memory resources are available to process this command.");
        add(ErrorInvalidData, "The data is invalid.");
        add(ErrorOutOfMemory, "Not enough memory resources are available to complete this operation.");
        add(ErrorNotSupported, "The request is not supported.");
        add(ErrorFileExists, "The file exists.");
        add(ErrorInvalidParameter, "The parameter is incorrect.");
        add(ErrorDiskFull, "There is not enough space on the disk.");
        add(ErrorInsufficientBuffer, "The data area passed to a system call is too small.");
        add(ErrorDirNotEmpty, "The directory is not empty.");
        add(ErrorAlreadyExists, "Cannot create a file when that file already exists.");
        add(ErrorMoreData, "More data is available.");
        add(ErrorDirectory, "The directory name is invalid.");
        add(ErrorNoMoreItems, "No more data is available.");
        add(ErrorOperationAborted, "The I/O operation has been aborted because of either a thread exit or an application request.");
        add(ErrorNoToken, "An attempt was made to reference a token that does not exist.");
        add(ErrorInvalidServiceControl, "The requested control is not valid for this service.");
        add(ErrorServiceAlreadyRunning, "An instance of the service is already running.");
        add(ErrorServiceDoesNotExist, "The specified service does not exist as an installed service.");
        add(ErrorServiceCannotAcceptControl, "The service cannot accept control messages at this time.");
        add(ErrorServiceNotActive, "The service has not been started.");
        add(ErrorFailedServiceControllerConnect, "The service process could not connect to the service controller.");
        add(ErrorServiceMarkedForDelete, "The specified service has been marked for deletion.");
        add(ErrorServiceExists, "The specified service already exists.");
        add(ErrorNotFound, "Element not found.");
        add(ErrorUnableToRemoveReplaced, "Unable to remove the file to be replaced.");
        add(ErrorKeyDeleted, "The key was deleted while it was open.");
        add(ErrorIoDevice, "The request could not be performed because of an I/O device error.");
        add(ErrorNetworkUnreachable, "The network location cannot be reached.");
        add(ErrorLogonFailure, "The user name or password is incorrect.");
        add(ErrorNoneMapped, "No mapping between account names and security IDs was done.");
        add(ErrorNoSuchDomain, "The specified domain either does not exist or could not be contacted.");
        add(ErrorNoSuchAlias, "The specified local group does not exist.");
        add(ErrorMemberNotInAlias, "The specified account name is not a member of the group.");
        add(ErrorMemberInAlias, "The specified account name is already a member of the group.");
        add(ErrorAliasExists, "The specified local group already exists.");
        add(NerrSetupNotJoined, "This machine is not currently joined to a domain.");
        add(ErrorSessionNotFound, "The specified session cannot be found.");
        add(ErrorEvtInvalidQuery, "The specified query is invalid.");
        add(ErrorEvtChannelNotFound, "The specified channel could not be found.");

        // The cast keeps the 32 bits of the HRESULT and changes only their type, so the key equals
        // what a caller gets by casting the same code. HrFalse is a success code in COM, hence a
        // text that reports no failure.
        add(quint32(HrFalse), "The operation completed, with nothing to do.");
        add(quint32(HrNotImplemented), "Not implemented.");
        add(quint32(HrPointer), "Invalid pointer.");
        add(quint32(HrFail), "Unspecified error.");
        add(quint32(HrUnexpected), "Catastrophic failure.");
        add(quint32(HrRpcChangedMode), "Cannot change thread mode after it is set.");
        add(quint32(HrRpcDisconnected), "The object invoked has disconnected from its clients.");
        add(quint32(HrCoNotInitialized), "CoInitialize has not been called.");
        add(quint32(HrDispTypeMismatch), "Type mismatch.");
        add(quint32(HrDispOverflow), "Out of present range.");
        add(quint32(HrRpcServerUnavailable), "The RPC server is unavailable.");
        add(quint32(HrRpcCallFailed), "The remote procedure call failed.");
        add(quint32(HrRpcCallFailedDne), "The remote procedure call failed and did not execute.");
        add(quint32(HrWbemFailed), "Generic failure.");
        add(quint32(HrWbemNotFound), "Not found.");
        add(quint32(HrWbemInvalidNamespace), "Invalid namespace.");
        add(quint32(HrWbemInvalidClass), "Invalid class.");
        add(quint32(HrWbemInvalidQuery), "Invalid query.");
        add(quint32(HrWbemInvalidObjectPath), "Invalid object path.");
        add(quint32(HrWbemProviderNotCapable), "The provider cannot perform that operation.");
        // Different codes may share a text, as this one does with ErrorMoreData, so a code cannot
        // be worked back from its message.
        add(quint32(HrPdhMoreData), "More data is available.");
        add(quint32(HrWbemTypeMismatch), "Type mismatch.");
        add(quint32(HrPdhNoData), "No data to return.");
        add(quint32(HrPdhNoObject), "The specified object was not found on the computer.");
        add(quint32(HrPdhNoCounter), "The specified counter could not be found.");
        add(quint32(HrPdhInvalidHandle), "The handle is not a valid object.");
        add(quint32(HrPdhInvalidArgument), "A required argument is missing or incorrect.");
        add(quint32(HrCryptNotFound), "Cannot find object or property.");
        add(quint32(HrTrustNoSignature), "No signature was present in the subject.");
        add(quint32(HrTrustBadDigest), "The digital signature of the object did not verify.");
        add(quint32(HrCertUntrustedRoot),
            "A certificate chain processed, but terminated in a root certificate which is not trusted by the "
            "trust provider.");
        add(quint32(HrCertWrongUsage), "The certificate is not valid for the requested usage.");
        // The directory's container and object calls return this and the next two codes directly
        // and do not set the last error, so their texts are found only by passing the returned
        // value.
        add(quint32(HrDsNoSuchObject), "There is no such object on the server.");
        add(quint32(HrDsCantOnNonLeaf), "The operation cannot be performed because the object is not a leaf.");
        add(quint32(HrNoInterface), "No such interface supported.");
    }
};

const MessageTable &messageTable()
{
    // A static inside the function is built at the first call, and C++ makes other threads wait
    // until it is ready. After that the table is const, so threads can read it together without a
    // lock.
    static const MessageTable table;
    return table;
}

}  // namespace

Win32Error lastError()
{
    return t_lastError;
}

// Touches the calling thread's slot only. Passing ErrorSuccess clears an older error.
void setLastError(Win32Error code)
{
    t_lastError = code;
}

QString systemMessageText(quint32 codeOrHResult)
{
    const auto &texts = messageTable().texts;
    const auto it = texts.constFind(codeOrHResult);
    // The exact code is tried first, so an HRESULT with an entry of its own keeps that text. Only
    // then is a wrapped code unpacked: 0x80070005 has 0x8007 in its upper half, so the lower half,
    // 5, is looked up and gives the text for access denied.
    if (it != texts.cend())
        return it.value();
    // An HRESULT that wraps a Win32 code reads as that code.
    if ((codeOrHResult & 0xFFFF0000u) == 0x80070000u)
        return texts.value(codeOrHResult & 0xFFFFu);
    // A code without a text gives an empty string, as does a wrapped code whose lower half is not
    // in the table, so the caller has to show the number itself.
    return {};
}

quint32 currentThreadId()
{
    // The system call runs once per thread and its result is kept for later calls. This is the
    // kernel's thread id, the one Linux lists under /proc, not a pthread_t, and the kernel may
    // give it to a new thread once this one has ended.
    thread_local const quint32 id = quint32(::syscall(SYS_gettid));
    return id;
}

}  // namespace vplat
