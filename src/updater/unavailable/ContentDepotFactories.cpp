// Built instead of ../ContentDepotFactories.cpp while the content layer has
// no depot installer: every depot fails to prepare with a clear reason.
#include "updater/IPreparedDepot.h"

#include "core/CRuntimeError.h"

namespace updater {

namespace {
[[noreturn]] void ThrowUnavailable() {
    throw common::CRuntimeError("Application depot installation is not available in this build", common::cStaticText);
}
}  // namespace

DepotCreatorFactory ContentDepotCreatorFactory() {
    return [](const CDepotCreatorArgs&) -> std::unique_ptr<IPreparedDepot> { ThrowUnavailable(); };
}

DepotFileSourceFactory ContentDepotFileSourceFactory() {
    return [](uint32_t, uint32_t, const std::string&, const std::string&, const std::string&)
               -> std::unique_ptr<IDepotFileSource> { ThrowUnavailable(); };
}

}  // namespace updater
