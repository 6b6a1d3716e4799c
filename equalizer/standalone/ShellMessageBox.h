#pragma once

#include "platform/MessageBoxRequest.h"

namespace dravik
{

// The framework's alert window for a box the shell's services describe: modal, asynchronous, with
// no associated component, deleted when dismissed; `onResult` (may be empty) gets the result on
// the message thread. Without buttons it is the framework's message box with its one button.
void showMessageBox (const platform::MessageBoxRequest& box, std::function<void (int)> onResult);

} // namespace dravik
