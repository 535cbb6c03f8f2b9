#pragma once

#include "vplat/codes.h"

#include <QString>

namespace vplat {

// The thread-local "last error" of the layer. Every failing layer call sets it; a
// successful call never clears it, so the value survives until the next failing layer
// call on the same thread, whatever else the caller does in between.
Win32Error lastError();
void setLastError(Win32Error code);

// Stand-in for the system message table: our own one-line texts for the codes the layer
// produces, each ending in "\r\n"; an HRESULT of the Win32 facility (0x8007xxxx) gives
// the text of xxxx; an unknown code gives an empty text.
QString systemMessageText(quint32 codeOrHResult);

constexpr HResult hresultFromWin32(Win32Error code)
{
    return code == 0 || (code & 0x80000000u) ? HResult(code) : HResult((code & 0xFFFFu) | 0x80070000u);
}

constexpr bool succeeded(HResult hr) { return hr >= 0; }
constexpr bool failed(HResult hr) { return hr < 0; }

// The kernel's id of the calling thread (stable for the thread's life), for log lines.
quint32 currentThreadId();

}  // namespace vplat
