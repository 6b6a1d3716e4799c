#pragma once

// The settings page's engine restart and the completion of its channel reset, on the message
// thread: both report in message boxes and block the thread while they wait (up to about 8 s).

#include <string>

namespace dravik::gui
{

// Stops whatever engine runs and starts the equalizer's instance again, detached.
void restartAudioEngine();

// The channel reset's completion: nothing on success; on failure the engine restart (with its
// box) and then a box with the reset's error.
void onRebuildFinished (bool ok, const std::string& error);

} // namespace dravik::gui
