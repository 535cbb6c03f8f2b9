#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QtGlobal>

// Where a message was logged: source file, line, function signature and category.
// Qt's own context cannot be copied, so this value carries it wherever a message
// travels beyond the message handler (to the diagnostic-trace collector, or into a
// queued call).
struct O1LogContext {
    QByteArray file;
    int line = 0;
    QByteArray function;
    QByteArray category;

    O1LogContext() = default;
    explicit O1LogContext(const QMessageLogContext &context)
        : file(context.file)
        , line(context.line)
        , function(context.function)
        , category(context.category)
    {
    }
};

Q_DECLARE_METATYPE(O1LogContext)
