// Channel frames from the control server are outside input: reading any text must never
// crash, and what reading keeps must come back unchanged when written and read again.
#include "workflow/wsmessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    WSMessage read;
    parseWSMessage(read, text);

    WSMessage again;
    parseWSMessage(again, serializeWSMessage(read));
    if (again.headers != read.headers || again.body != read.body)
        abort();

    // A response built from the frame, as the dispatcher echoes one, keeps its identity.
    WSMessage echo = read;
    setWSMessageHeader(echo, QStringLiteral("Message-Type"), QStringLiteral("Response"));
    const QString id = getWSMessageHeader(echo, QStringLiteral("Message-Id"));
    WSMessage echoed;
    parseWSMessage(echoed, serializeWSMessage(echo));
    if (getWSMessageHeader(echoed, QStringLiteral("Message-Id")) != id
        || getWSMessageHeader(echoed, QStringLiteral("Message-Type")) != QLatin1String("Response"))
        abort();
    return 0;
}
