// The window on Linux: GTK 3 with a WebKitGTK view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdexcept>

#include "launcher/window.h"

namespace calvadi::launcher {

void run_window(const WindowSpec& spec) {
    if (!gtk_init_check(nullptr, nullptr)) {
        throw std::runtime_error("cannot open a display for the window");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) throw std::runtime_error("cannot create the window");
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry minimum{};
    minimum.min_width = spec.min_width;
    minimum.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);

    GtkWidget* view = webkit_web_view_new();
    if (view == nullptr) throw std::runtime_error("cannot create the web view");
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());

    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    if (spec.on_shown) spec.on_shown();
    gtk_main();
}

}  // namespace calvadi::launcher
