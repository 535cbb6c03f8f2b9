/*
 * Keeps one COM model per thread: the first initialisation records it, a repeat with the same
 * model returns HrFalse, and a different model gets HrRpcChangedMode without changing the record.
 */
#include "vplat/com.h"

#include "vplat/faults.h"
#include "vplat/host.h"

#include <QThread>
#include <optional>

namespace vplat {

namespace {

thread_local std::optional<ComModel> t_model;

}  // namespace

HResult comInitialize(ComModel model)
{
    QThread *thread = QThread::currentThread();
    // An injected code becomes the result even when the thread already has a model.
    if (const auto code = Host::instance().faults().take(
            QStringLiteral("com"), QStringLiteral("initialize"),
            {{QStringLiteral("thread"), thread ? thread->objectName() : QString()}})) {
        // A failed initialisation leaves the thread as it was.
        if (*code >= 0 && !t_model)
            t_model = model;
        return HResult(*code);
    }
    if (!t_model) {
        t_model = model;
        return HrOk;
    }
    if (*t_model == model)
        return HrFalse;
    return HrRpcChangedMode;
}

bool comInitializedOnThisThread()
{
    return t_model.has_value();
}

}  // namespace vplat
