// The native web-view window that shows the page.
#pragma once

#include <functional>
#include <string>

namespace calvadi::launcher {

struct WindowSpec {
    std::string title;
    std::string url;
    int width = 1100;
    int height = 760;
    int min_width = 720;
    int min_height = 520;
    // Called once the window is up, just before the loop starts.
    std::function<void()> on_shown;
};

// Loads the web-view component, opens one window on `spec.url` and runs the window loop until
// the user closes it. Throws std::runtime_error when the component, the window or the loop
// cannot be set up (no display, for example).
void run_window(const WindowSpec& spec);

}  // namespace calvadi::launcher
