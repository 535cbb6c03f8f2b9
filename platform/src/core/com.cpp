#include "vplat/com.h"

#include <optional>

namespace vplat {

namespace {

thread_local std::optional<ComModel> t_model;

}  // namespace

HResult comInitialize(ComModel model)
{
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
