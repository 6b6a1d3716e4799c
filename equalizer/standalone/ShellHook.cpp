/*
 * Keeps one process-wide hook pointer in an atomic, without owning it; null means none installed.
 */
#include "standalone/ShellHook.h"

#include <atomic>

namespace dravik
{

namespace
{
std::atomic<ShellHook*> installedHook { nullptr };
}

void setShellHook (ShellHook* hook) noexcept
{
    installedHook.store (hook);
}

ShellHook* getShellHook() noexcept
{
    return installedHook.load();
}

} // namespace dravik
