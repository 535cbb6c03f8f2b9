/*
 * Holds compile-time constants only, with no state and no functions. The two result types need
 * opposite tests: a Win32Error fails when it is not 0, an HResult only when it is negative, so 1
 * is a failure as the first and a success as the second. The remaining groups are plain
 * enumerations, compared for equality, or bit masks, combined with | and tested with &. Callers
 * and the layer share these values, so changing one changes what both sides compare.
 */
#pragma once

#include <QtGlobal>

// Every number the agent branches on or logs, under our own names. The values are the
// ones the agent's callers compare against; the layer sets them as its last error or
// returns them as result codes.
namespace vplat {

using Win32Error = quint32;   // 0 = success
using HResult = qint32;       // < 0 = failure

// --- Win32 error codes ----------------------------------------------------------------
constexpr Win32Error ErrorSuccess = 0;
constexpr Win32Error ErrorFileNotFound = 2;
// A folder on the way is missing, whereas ErrorFileNotFound means the last name of the path is.
constexpr Win32Error ErrorPathNotFound = 3;
constexpr Win32Error ErrorAccessDenied = 5;
constexpr Win32Error ErrorInvalidHandle = 6;
constexpr Win32Error ErrorNotEnoughMemory = 8;
constexpr Win32Error ErrorInvalidData = 13;
// HrOutOfMemory wraps this code (0x0E is 14), not ErrorNotEnoughMemory.
constexpr Win32Error ErrorOutOfMemory = 14;
constexpr Win32Error ErrorNotSupported = 50;
constexpr Win32Error ErrorFileExists = 80;
constexpr Win32Error ErrorInvalidParameter = 87;
constexpr Win32Error ErrorDiskFull = 112;
constexpr Win32Error ErrorInsufficientBuffer = 122;
constexpr Win32Error ErrorDirNotEmpty = 145;
// Windows also sets this after a successful call, such as CreateMutex opening an existing mutex,
// so alone it does not prove a failure.
constexpr Win32Error ErrorAlreadyExists = 183;
// Registry reads report a short buffer with this code, where many other calls use
// ErrorInsufficientBuffer.
constexpr Win32Error ErrorMoreData = 234;
constexpr Win32Error ErrorDirectory = 267;
// The normal end of an enumeration, not a fault.
constexpr Win32Error ErrorNoMoreItems = 259;
constexpr Win32Error ErrorOperationAborted = 995;
// What opening a thread's token gives when the thread is not impersonating anyone.
constexpr Win32Error ErrorNoToken = 1008;
constexpr Win32Error ErrorKeyDeleted = 1018;                // the key behind an open handle was deleted
constexpr Win32Error ErrorInvalidServiceControl = 1052;
constexpr Win32Error ErrorServiceAlreadyRunning = 1056;
constexpr Win32Error ErrorServiceDoesNotExist = 1060;
// Depends on the service's state at that moment, for example while it is starting, so the same
// control may be accepted later.
constexpr Win32Error ErrorServiceCannotAcceptControl = 1061;
constexpr Win32Error ErrorServiceNotActive = 1062;
// The process was not started by the service control manager, as when a service program is run
// from a console.
constexpr Win32Error ErrorFailedServiceControllerConnect = 1063;
// The service stays registered until its open handles are closed and it has stopped; until then
// its name cannot be created again.
constexpr Win32Error ErrorServiceMarkedForDelete = 1072;
constexpr Win32Error ErrorServiceExists = 1073;
constexpr Win32Error ErrorIoDevice = 1117;                  // a disk or file system that failed the request
constexpr Win32Error ErrorNotFound = 1168;
constexpr Win32Error ErrorUnableToRemoveReplaced = 1175;  // a name a step made for its own use stays
constexpr Win32Error ErrorNetworkUnreachable = 1231;
constexpr Win32Error ErrorNoSuchLogonSession = 1312;     // no credential store for the caller
constexpr Win32Error ErrorLogonFailure = 1326;
constexpr Win32Error ErrorNoneMapped = 1332;
constexpr Win32Error ErrorNoSuchDomain = 1355;
constexpr Win32Error ErrorNoSuchAlias = 1376;
constexpr Win32Error ErrorMemberNotInAlias = 1377;
// Adding a present member gives this and removing an absent one gives ErrorMemberNotInAlias; in
// both cases the group already has the wanted membership.
constexpr Win32Error ErrorMemberInAlias = 1378;
constexpr Win32Error ErrorAliasExists = 1379;
constexpr Win32Error NerrSetupNotJoined = 2692;
constexpr Win32Error ErrorSessionNotFound = 7022;          // no such Remote Desktop session
constexpr Win32Error ErrorEvtInvalidQuery = 15001;
constexpr Win32Error ErrorEvtChannelNotFound = 15007;

// --- HRESULTs -------------------------------------------------------------------------
constexpr HResult HrOk = 0;
// A success code: a test for failure lets it pass. A WMI enumerator answers it at the end of its
// list, which is why such loops compare with HrOk.
constexpr HResult HrFalse = 1;
constexpr HResult HrWbemTimedOut = 0x40004;        // WBEM_S_TIMEDOUT: no object yet, not a failure
// The literal is too large for a qint32, so it is written unsigned and cast; the bits stay and the
// sign turns negative, here -2147467263.
constexpr HResult HrNotImplemented = qint32(0x80004001u);
constexpr HResult HrPointer = qint32(0x80004003u);
constexpr HResult HrFail = qint32(0x80004005u);
constexpr HResult HrUnexpected = qint32(0x8000FFFFu);
// Codes of the form 0x8007nnnn carry a Win32 error in their low 16 bits: 0x0005 is
// ErrorAccessDenied, 0x0057 is 87, ErrorInvalidParameter, and 0x052E is 1326, ErrorLogonFailure.
constexpr HResult HrAccessDenied = qint32(0x80070005u);
constexpr HResult HrOutOfMemory = qint32(0x8007000Eu);
constexpr HResult HrInvalidArg = qint32(0x80070057u);
// COM is still usable on the thread, but this failed initialisation must not be paired with an
// uninitialise call.
constexpr HResult HrRpcChangedMode = qint32(0x80010106u);      // COM initialised in another model
constexpr HResult HrRpcDisconnected = qint32(0x80010108u);
constexpr HResult HrCoNotInitialized = qint32(0x800401F0u);
constexpr HResult HrDispTypeMismatch = qint32(0x80020005u);
constexpr HResult HrDispOverflow = qint32(0x8002000Au);
constexpr HResult HrRpcServerUnavailable = qint32(0x800706BAu);
constexpr HResult HrRpcCallFailed = qint32(0x800706BEu);
// The call did not execute, while after HrRpcCallFailed it may have;
// WMIConnector::isLostConnection treats the two alike.
constexpr HResult HrRpcCallFailedDne = qint32(0x800706BFu);
constexpr HResult HrWbemFailed = qint32(0x80041001u);
constexpr HResult HrWbemNotFound = qint32(0x80041002u);
constexpr HResult HrWbemInvalidNamespace = qint32(0x8004100Eu);
constexpr HResult HrWbemInvalidClass = qint32(0x80041010u);
constexpr HResult HrWbemInvalidQuery = qint32(0x80041017u);
constexpr HResult HrWbemInvalidObjectPath = qint32(0x8004103Au);
constexpr HResult HrWbemProviderNotCapable = qint32(0x80041024u);
constexpr HResult HrWbemTypeMismatch = qint32(0x80041005u);
// Negative, yet an expected answer when a call is made first to learn the buffer size.
constexpr HResult HrPdhMoreData = qint32(0x800007D2u);
constexpr HResult HrPdhNoData = qint32(0x800007D5u);
constexpr HResult HrPdhNoObject = qint32(0xC0000BB8u);        // PDH_CSTATUS_NO_OBJECT
constexpr HResult HrPdhNoCounter = qint32(0xC0000BB9u);       // PDH_CSTATUS_NO_COUNTER
constexpr HResult HrPdhInvalidHandle = qint32(0xC0000BBCu);
constexpr HResult HrPdhInvalidArgument = qint32(0xC0000BBDu);
constexpr HResult HrCryptNotFound = qint32(0x80092004u);
constexpr HResult HrTrustNoSignature = qint32(0x800B0100u);
// A signature is present but does not match the content, unlike HrTrustNoSignature, where there is
// none.
constexpr HResult HrTrustBadDigest = qint32(0x80096010u);
constexpr HResult HrCertUntrustedRoot = qint32(0x800B0109u);
constexpr HResult HrCertWrongUsage = qint32(0x800B0110u);
constexpr HResult HrFileNotFound = qint32(0x80070002u);
constexpr HResult HrDsNoSuchObject = qint32(0x80072030u);
constexpr HResult HrDsCantOnNonLeaf = qint32(0x80072015u);    // the object has children
constexpr HResult HrDsServerDown = qint32(0x8007203Au);       // the directory's server is not operational
constexpr HResult HrNoInterface = qint32(0x80004002u);
constexpr HResult HrLogonFailure = qint32(0x8007052Eu);

// --- Service control ------------------------------------------------------------------
constexpr quint32 ServiceWin32OwnProcess = 0x10;
constexpr quint32 ServiceStopped = 1;
constexpr quint32 ServiceStartPending = 2;
constexpr quint32 ServiceStopPending = 3;
constexpr quint32 ServiceRunning = 4;
// Controls are numbers, not the accept bits below: control 4 is interrogate, while accept bit 0x4
// stands for shutdown, which is control 5.
constexpr quint32 ServiceControlStop = 1;
constexpr quint32 ServiceControlInterrogate = 4;
constexpr quint32 ServiceControlShutdown = 5;
constexpr quint32 ServiceControlPowerEvent = 13;
constexpr quint32 ServiceControlPreshutdown = 15;
// Accept bits are combined into one mask: stop, shutdown and preshutdown together give 0x105.
// Interrogate needs no bit.
constexpr quint32 ServiceAcceptStop = 0x1;
constexpr quint32 ServiceAcceptShutdown = 0x4;
constexpr quint32 ServiceAcceptPowerEvent = 0x40;
constexpr quint32 ServiceAcceptPreshutdown = 0x100;
constexpr quint32 ServiceAutoStart = 2;
constexpr quint32 ServiceDemandStart = 3;
// How the system treats a failed start at boot (log it and go on), not an error code.
constexpr quint32 ServiceErrorNormal = 1;

// --- Remote Desktop session states ----------------------------------------------------
constexpr quint32 WtsActive = 0;
constexpr quint32 WtsConnected = 1;
// The user is still logged on and the programs keep running, without a client attached.
constexpr quint32 WtsDisconnected = 4;
constexpr quint32 WtsListen = 6;
constexpr quint32 WtsReset = 7;
constexpr quint32 WtsDown = 8;

// --- Remote Desktop information classes, event flags, sessions and messages -----------
constexpr int WtsInfoInitialProgram = 0;
constexpr int WtsInfoUserName = 5;
constexpr int WtsInfoWinStationName = 6;
constexpr int WtsInfoDomainName = 7;
constexpr int WtsInfoClientAddress = 14;
constexpr int WtsInfoSessionInfo = 24;
constexpr quint32 WtsAnySession = 0xFFFFFFFEu;        // every session, in process enumerations
constexpr quint32 WtsEventNone = 0x0;
// Event flags can arrive combined, for example connect with logon as 0x28, so test single bits
// instead of comparing the whole value.
constexpr quint32 WtsEventCreate = 0x1;
constexpr quint32 WtsEventDelete = 0x2;
constexpr quint32 WtsEventConnect = 0x8;
constexpr quint32 WtsEventDisconnect = 0x10;
constexpr quint32 WtsEventLogon = 0x20;
constexpr quint32 WtsEventLogoff = 0x40;
constexpr quint32 WtsEventStateChange = 0x80;
constexpr quint32 WtsEventAll = 0x7FFFFFFF;
constexpr quint32 AfUnspec = 0;
constexpr quint32 AfInet = 2;
// The Windows value; Linux headers define AF_INET6 as 10, so the two must not be mixed.
constexpr quint32 AfInet6 = 23;
constexpr quint32 MbOk = 0x0;
// The message box got no answer in time; IdAsync instead means that the sender did not wait for
// one.
constexpr quint32 IdTimeout = 32000;
constexpr quint32 IdAsync = 32001;

// --- Power broadcast events -----------------------------------------------------------
constexpr quint32 PbtApmSuspend = 4;
constexpr quint32 PbtApmResumeSuspend = 7;
constexpr quint32 PbtApmPowerStatusChange = 10;

// --- Directory change actions ---------------------------------------------------------
constexpr quint32 FileActionAdded = 1;
constexpr quint32 FileActionRemoved = 2;
constexpr quint32 FileActionModified = 3;
// A rename is reported as a pair, the old name first and then the new one.
constexpr quint32 FileActionRenamedOldName = 4;
constexpr quint32 FileActionRenamedNewName = 5;

// --- Registry: access rights, value types, notification filters -----------------------
constexpr quint32 KeyQueryValue = 0x0001;
constexpr quint32 KeySetValue = 0x0002;
constexpr quint32 KeyCreateSubKey = 0x0004;
constexpr quint32 KeyEnumerateSubKeys = 0x0008;
constexpr quint32 KeyNotify = 0x0010;
// Selects the 64-bit registry view and grants nothing itself; KeyAllAccess does not contain it, so
// it has to be added with |.
constexpr quint32 KeyWow64_64Key = 0x0100;
// 0x20000 plus query (0x1), enumerate (0x8) and notify (0x10). KeyWrite shares the 0x20000 bit, so
// a check for read access must compare the full mask, not just look for a non-zero result.
constexpr quint32 KeyRead = 0x20019;
constexpr quint32 KeyWrite = 0x20006;
constexpr quint32 KeyAllAccess = 0xF003F;
constexpr quint32 RegSz = 1;
// The text holds unexpanded %NAME% references.
constexpr quint32 RegExpandSz = 2;
constexpr quint32 RegBinary = 3;
constexpr quint32 RegDword = 4;
constexpr quint32 RegMultiSz = 7;
constexpr quint32 RegQword = 11;
constexpr quint32 RegNotifyChangeName = 0x1;
// Reports changed values, while RegNotifyChangeName reports subkeys added or deleted; 0x5 asks for
// both.
constexpr quint32 RegNotifyChangeLastSet = 0x4;

// --- Computer name formats (GetComputerNameExW) ---------------------------------------
constexpr int ComputerNameNetBios = 0;
constexpr int ComputerNameDnsHostname = 1;
constexpr int ComputerNameDnsDomain = 2;
constexpr int ComputerNameDnsFullyQualified = 3;
// The physical formats are the four above plus 4, so 3 becomes 7; they differ on a cluster node,
// where the first four can name the virtual server.
constexpr int ComputerNamePhysicalNetBios = 4;
constexpr int ComputerNamePhysicalDnsHostname = 5;
constexpr int ComputerNamePhysicalDnsDomain = 6;
constexpr int ComputerNamePhysicalDnsFullyQualified = 7;

// --- WMI call flags -------------------------------------------------------------------
constexpr quint32 WbemFlagShallow = 0x1;
// The query returns before it has run, so its errors may first appear when objects are fetched. It
// is usually joined with WbemFlagForwardOnly, giving 0x30, whose enumerator cannot be rewound.
constexpr quint32 WbemFlagReturnImmediately = 0x10;
constexpr quint32 WbemFlagForwardOnly = 0x20;
constexpr int WbemInfinite = -1;

// --- Event log: query flags, render contexts, value types, system property ids --------
constexpr quint32 EvtQueryChannelPath = 0x1;
constexpr quint32 EvtQueryReverseDirection = 0x200;
constexpr quint32 EvtRenderContextSystem = 1;
constexpr quint32 EvtRenderContextUser = 2;
// A property the event does not carry is rendered with this type, so check the type before reading
// a value.
constexpr quint32 EvtVarTypeNull = 0;
constexpr quint32 EvtVarTypeString = 1;
constexpr quint32 EvtVarTypeByte = 4;
constexpr quint32 EvtVarTypeUInt16 = 6;
constexpr quint32 EvtVarTypeUInt32 = 8;
constexpr quint32 EvtVarTypeUInt64 = 10;
constexpr quint32 EvtVarTypeGuid = 15;
// Counts 100-nanosecond steps since 1601 in UTC.
constexpr quint32 EvtVarTypeFileTime = 17;
constexpr quint32 EvtVarTypeSysTime = 18;
constexpr quint32 EvtVarTypeSid = 19;
constexpr quint32 EvtVarTypeHexInt32 = 20;
constexpr quint32 EvtVarTypeHexInt64 = 21;
constexpr int EvtSystemProviderName = 0;
constexpr int EvtSystemEventID = 2;
// The upper half of a classic event's full identifier: qualifiers 0x4000 with event id 7036 give
// 0x40001B7C.
constexpr int EvtSystemQualifiers = 3;
constexpr int EvtSystemTimeCreated = 8;
constexpr int EvtSystemEventRecordId = 9;
constexpr int EvtSystemProcessID = 12;
constexpr int EvtSystemChannel = 14;
constexpr int EvtSystemUserID = 16;
// The number of system properties, not one of them: valid indexes run from 0 to 17.
constexpr int EvtSystemPropertyIdEnd = 18;

}  // namespace vplat
