#pragma once

#include "vplat/codes.h"

namespace vplat {

enum class ComModel { ApartmentThreaded, MultiThreaded };

// COM per thread, as the agent's callers see it: no COM runtime exists, only the record
// of which threads initialised it and in which model. A thread stays initialised until
// it ends (the agent never uninitialises).
//   HrOk               first initialisation of the calling thread
//   HrFalse            the thread was already initialised in the same model
//   HrRpcChangedMode   the thread was already initialised in the other model; it keeps
//                      that model and stays initialised
// Fault point: com/initialize (match "thread": the calling QThread's object name). The
// injected code is the result; a failure leaves the thread uninitialised.
HResult comInitialize(ComModel model);

// Whether the calling thread initialised COM, in either model. WMI calls made on a
// thread that did not fail with HrCoNotInitialized.
bool comInitializedOnThisThread();

}  // namespace vplat
