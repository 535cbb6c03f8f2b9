#pragma once

#include <QList>
#include <QString>

// The signer check of a file the agent is about to run or install. No state is kept
// between calls; any thread may call them. Nothing is logged: the callers log the outcome.

// true when the file's signature verifies and, with a non-empty list, the signing
// certificate's simple display name equals one of the names exactly (case, full stops and
// blanks included). A path of 260 characters or more is refused. fileUnread, when given,
// tells whether the answer false came from a file that is there and did not read: the
// caller may try again, where an untrusted file stays untrusted.
bool verifyFileSignature(const QString &filePath, const QList<QString> &acceptedSignerNames,
                         bool *fileUnread = nullptr);

// The simple display name of the file's signing certificate into name (at most capacity
// characters with the terminating null, cut to fit); false when none could be read.
bool getFileSignerName(const wchar_t *filePath, wchar_t *name, int capacity);
